// The to-do list built alone over the chats, the locks and remote access: loading and saving over
// real SQLite, adding, editing, moving, deleting and dispatching to-dos, and the model's titles,
// group summaries and triage as it answers them.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../Chats/ChatsAlone.h"
#include "../DomainRig.h"
#include "MorvaneCore/AppStore/Todos/TodoList.h"
#include "MorvaneCore/Store/SQLiteMetadataStore.h"
#include "Support/TempDir.h"

namespace morvane {

// The to-do list's background work, started as a change of the list starts it.
struct TodoListTestAccess {
    // Calls the list's own member without a change to set it off. The tests run it on the main
    // thread.
    static void regenerateTodoSummaries(TodoList& list) { list.regenerateTodoSummaries(); }
    static void retriageOpenTodos(TodoList& list) { list.retriageOpenTodos(); }
};

} // namespace morvane

namespace morvane::testing {

namespace {

// Both times are seconds from the reference date. No title, level, rank or project is set, so a
// loaded one still counts as untitled and untriaged.
Todo todo(const std::string& id, double created, double updated, std::string text = "idea") {
    Todo t;
    t.id = TodoID(id);
    t.text = std::move(text);
    t.createdAt = Date::fromReferenceSeconds(created);
    t.updatedAt = Date::fromReferenceSeconds(updated);
    return t;
}

// Reduces a list to its ids in the order given, so one comparison checks both membership and
// order.
std::vector<std::string> ids(const std::vector<Todo>& list) {
    std::vector<std::string> out;
    for (const Todo& t : list)
        out.push_back(t.id.rawValue());
    return out;
}

// The to-do list over the chats, the locks and remote access, built alone over real SQLite in a
// folder of its own.
struct TodoRig {
    // The members below are initialised before this body runs, so the database is already open
    // when it goes into the arguments. Every domain is added before build is called.
    TodoRig() {
        AppStoreState::Arguments arguments = DomainTestState::defaultArguments();
        arguments.database = database;
        domains = std::make_unique<DomainRig>(std::move(arguments));
        domains->addRemoteAccess();
        domains->addFileLocks();
        domains->addChats(DomainRig::plainChatHooks(domains->state()));
        domains->addTodoList();
        domains->build();
    }
    TodoList& todoList() { return domains->get<TodoList>(); }
    AppStoreState& state() { return domains->state(); }
    // Posts the step to the loop and then lets the loop settle, so the caller may go on to read
    // what the step led to. The step may capture locals by reference, as the call does not return
    // before that.
    void onMain(const std::function<void()>& step) {
        boost::asio::post(domains->loop.context, step);
        domains->loop.settle();
    }
    template <class F> auto onMainValue(F read) { return domains->loop.onMainValue(std::move(read)); }
    void run(boost::asio::awaitable<void> work) { domains->loop.run(std::move(work)); }

    // The order of these members matters: the database opens a file in the folder, and the domains
    // use the database. They are destroyed in reverse, so the folder goes last.
    TempDir dir{"morvane-todos"};
    std::shared_ptr<SQLiteMetadataStore> database = SQLiteMetadataStore::open(dir.path / "metadata.sqlite");
    std::unique_ptr<DomainRig> domains;
};

// Breaks the database under the list the way a damaged file would: the to-do table is gone.
void dropTodoTable(const std::filesystem::path& file) {
    // Uses a connection of its own, so the store keeps its open one and meets the missing table at
    // its next statement.
    sqlite3* db = nullptr;
    // A failed assertion returns from this helper only; the calling test carries on.
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE todo", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST(AppStoreTodos, LoadingReplacesTheListOldestFirst) {
    TodoRig rig;
    // The database hands them back newest update first; equal creation times keep that order.
    rig.database->saveTodo(todo("b", 200, 900));
    rig.database->saveTodo(todo("c", 100, 500));
    rig.database->saveTodo(todo("a", 200, 300));
    rig.database->saveTodo(todo("d", 50, 100));
    // This entry exists in memory and not in the database, so it can only disappear if loading
    // replaces the list instead of merging into it.
    rig.onMain([&] { rig.todoList().stateForTesting().setTodos({todo("stale", 1, 1)}); });

    rig.run(rig.todoList().loadTodos());
    // By creation time d (50) and c (100) lead. Then b and a tie at 200, and b stays ahead because
    // its update at 900 is newer than the one at 300.
    EXPECT_EQ(rig.onMainValue([&] { return ids(rig.todoList().todos()); }),
              (std::vector<std::string>{"d", "c", "b", "a"}));
    EXPECT_EQ(rig.onMainValue([&] { return rig.state().lastError(); }), std::nullopt);
}

TEST(AppStoreTodos, SavingStoresTheRowThenShowsItInPlace) {
    TodoRig rig;
    // Titled and triaged already, so that loading them asks the model for nothing that would
    // change them.
    auto settled = [](Todo t) {
        // An empty title counts as an answer already given; only an absent one makes the list ask
        // for a title.
        t.summary = "";
        t.triageLevel = TriageLevel::medium;
        return t;
    };
    rig.database->saveTodo(settled(todo("old", 100, 100)));
    rig.database->saveTodo(settled(todo("new", 300, 300)));
    rig.run(rig.todoList().loadTodos());

    // A new one goes where its creation time puts it; an edited one replaces its entry.
    rig.run(rig.todoList().persistTodo(settled(todo("mid", 200, 400, "between"))));
    Todo edited = settled(todo("old", 100, 500, "rewritten"));
    edited.status = TodoStatus::done;
    rig.run(rig.todoList().persistTodo(edited));

    const std::vector<Todo> shown = rig.onMainValue([&] { return rig.todoList().todos(); });
    // The place follows the creation time, not the update: old was changed last, at 500, but was
    // created at 100 and stays first, and mid at 200 falls between 100 and 300.
    EXPECT_EQ(ids(shown), (std::vector<std::string>{"old", "mid", "new"}));
    EXPECT_EQ(shown[0].text, "rewritten");
    EXPECT_EQ(shown[0].status, TodoStatus::done);

    // What the list shows is what a fresh load reads back.
    rig.onMain([&] { rig.todoList().stateForTesting().setTodos({}); });
    // With the list emptied first, whatever shows up now must come from the database. The
    // comparison covers whole to-dos, not just their ids.
    rig.run(rig.todoList().loadTodos());
    EXPECT_EQ(rig.onMainValue([&] { return rig.todoList().todos(); }), shown);
}

TEST(AppStoreTodos, AFailedSaveKeepsTheListAndSaysSo) {
    TodoRig rig;
    rig.database->saveTodo(todo("kept", 100, 100, "as it was"));
    rig.run(rig.todoList().loadTodos());
    dropTodoTable(rig.dir.path / "metadata.sqlite");

    // The list was loaded before the table went, so it still holds the old text. The row must be
    // written before the list changes, or the list would show a text that was never stored.
    rig.run(rig.todoList().persistTodo(todo("kept", 100, 200, "changed")));
    const std::vector<Todo> shown = rig.onMainValue([&] { return rig.todoList().todos(); });
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "as it was");
    const std::optional<std::string> error = rig.onMainValue([&] { return rig.state().lastError(); });
    ASSERT_TRUE(error);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(error->rfind("Save to-do failed: ", 0), 0u) << *error;
    // Something must follow the prefix, so the message also gives a cause.
    EXPECT_GT(error->size(), std::string("Save to-do failed: ").size());

    // An unreadable list loads as none, without a message.
    rig.onMain([&] { rig.state().setLastError(std::nullopt); });
    // The earlier message was cleared above; otherwise it would still be there and hide whether
    // this load reported anything.
    rig.run(rig.todoList().loadTodos());
    EXPECT_TRUE(rig.onMainValue([&] { return rig.todoList().todos(); }).empty());
    EXPECT_EQ(rig.onMainValue([&] { return rig.state().lastError(); }), std::nullopt);
}

// Answers for the language model as the test sets them, recording every request; an answer of a
// kind the test holds waits until the test releases its gate (gates in request order).
class TodoModel final : public IntelligenceProviding {
public:
    using IntelligenceProviding::sessionName;
    using Verdicts = std::function<std::vector<TriageItem>(const std::vector<TriageInput>&)>;

    // The chat requests get an empty summary here and no name below, and neither is recorded.
    boost::asio::awaitable<std::string> summarize(Session, std::vector<AgentEvent>,
                                                  std::optional<AFMSessionRef>) const override {
        co_return std::string();
    }
    boost::asio::awaitable<std::optional<std::string>>
    sessionName(std::string, std::optional<AFMSessionRef>) const override {
        co_return std::nullopt;
    }
    boost::asio::awaitable<std::string> summarizeTodos(std::vector<std::string> texts, std::string group,
                                                       std::optional<AFMSessionRef>) const override {
        // The request is recorded and the answer composed before the wait, so a held answer speaks
        // of the texts as they were when asked. Texts a and b give "gist of a / b".
        groupRequests.emplace_back(group, texts);
        std::string answer = "gist of " + text::joined(texts, " / ");
        co_await held(holdGroups);
        co_return answer;
    }
    boost::asio::awaitable<std::string> summarizeTodo(std::string text,
                                                      std::optional<AFMSessionRef>) const override {
        itemRequests.push_back(text);
        // A text with no scripted title gets "Title: " and the text itself. The lookup happens
        // before the wait, so changing the titles later does not alter a held answer.
        auto scripted = titles.find(text);
        std::string answer = scripted != titles.end() ? scripted->second : "Title: " + text;
        co_await held(holdItems);
        co_return answer;
    }
    boost::asio::awaitable<std::vector<TriageItem>> triageTodos(std::vector<TriageInput> inputs,
                                                                std::string group,
                                                                std::optional<AFMSessionRef>) const override {
        triageGroups.push_back(group);
        // The verdicts are worked out before the wait, so a test can replace the function between
        // two held passes and have each pass carry its own answer.
        std::vector<TriageItem> answer = verdicts ? verdicts(inputs) : inOrder(inputs, "first look");
        co_await held(holdTriage);
        co_return answer;
    }

    // Every input ranked where it stands, all high, with `reason`.
    static std::vector<TriageItem> inOrder(const std::vector<TriageInput>& inputs,
                                           const std::string& reason) {
        std::vector<TriageItem> items;
        // The rank is read from the size before the item is added, so the first input gets 0 and
        // the next 1.
        for (const TriageInput& input : inputs)
            items.push_back(TriageItem{.id = input.id,
                                       .level = TriageLevel::high,
                                       .rank = static_cast<std::int64_t>(items.size()),
                                       .reason = reason});
        return items;
    }
    void release(std::size_t gate) {
        // An index out of range fails the test and returns from this method only.
        ASSERT_LT(gate, gates.size());
        // The gate stays in the list after it is set, so the indices of the later ones do not
        // shift.
        gates[gate]->set();
    }

    // Each flag is read when a request reaches its wait. Turning one off lets later requests
    // through but does not wake those already waiting; they need their gate released.
    bool holdGroups = false;
    bool holdItems = false;
    bool holdTriage = false;
    std::map<std::string, std::string> titles;
    Verdicts verdicts;
    // The interface's methods are const, so whatever they record has to be mutable.
    mutable std::vector<std::pair<std::string, std::vector<std::string>>> groupRequests;
    mutable std::vector<std::string> itemRequests;
    mutable std::vector<std::string> triageGroups;
    mutable std::vector<std::shared_ptr<OneShotEvent>> gates;

private:
    boost::asio::awaitable<void> held(bool hold) const {
        // Without a hold no gate is made, so the number of gates counts held requests only.
        if (!hold) co_return;
        auto gate = std::make_shared<OneShotEvent>();
        // The gate is listed before the wait starts, so a test can find and release it while the
        // request is suspended. Tests note the number of gates first and count from there.
        gates.push_back(gate);
        co_await gate->wait();
    }
};

std::vector<std::string> todoTexts(const std::vector<Todo>& list) {
    std::vector<std::string> out;
    for (const Todo& t : list)
        out.push_back(t.text);
    return out;
}

// Real SQLite, a real repository and worktree manager for the chats a to-do starts, and the
// model above; two projects the state lists, alpha before beta.
class StoreTodos : public ChatsAloneTest {
protected:
    // Adds the to-do list on top of the chats the base class builds, as dispatching needs both.
    void addDomainsAbove() override { rig->addTodoList(); }
    void SetUp() override {
        // The base class comes first, since telling the state about the model and projects needs
        // the rig it sets up.
        ChatsAloneTest::SetUp();
        alpha = project("alpha");
        beta = project("beta");
        know();
    }
    // What a fresh state is told before it loads the to-dos.
    void know() {
        onMain([&] { state().setIntelligence(model); });
        addProject(alpha);
        addProject(beta);
    }

    Todo add(const std::string& text, std::optional<ProjectID> in = std::nullopt) {
        // Each to-do gets a creation time of its own, one second after the last, so oldest first
        // is the order in which a test added them.
        clockSeconds += 1;
        std::optional<Todo> added = result(todoList().addTodo(text, std::move(in)));
        // This function returns a value, so a fatal assertion cannot be used here. The expectation
        // marks the failure and the fallback below avoids reading an empty optional.
        EXPECT_TRUE(added) << text;
        return added.value_or(Todo{});
    }
    std::optional<Todo> current(const TodoID& id) {
        return onMainValue([&] { return todoList().todo(id); });
    }
    // Reads the database directly rather than the list, so a test can tell what was stored from
    // what is shown. A missing row gives nullopt.
    std::optional<Todo> stored(const TodoID& id) {
        for (const Todo& t : database->loadTodos())
            if (t.id == id) return t;
        return std::nullopt;
    }
    // The time of the test clock, which is the expected stamp of a change made since it last
    // moved.
    Date at() const { return Date::fromReferenceSeconds(clockSeconds); }

    TodoList& todoList() { return rig->get<TodoList>(); }

    std::shared_ptr<TodoModel> model = std::make_shared<TodoModel>();
    Project alpha, beta;
};

TEST_F(StoreTodos, AddingTrimsTheTextKeepsAnUnknownProjectAndRefusesBlanksAndFailedSaves) {
    // Blank text is refused before anything is stored, even with a known project.
    EXPECT_EQ(result(todoList().addTodo(" \n\t ", alpha.id)), std::nullopt);
    EXPECT_TRUE(database->loadTodos().empty());

    const ProjectID unknown("gone");
    const Todo added = add("  fix the login \n", unknown);
    EXPECT_EQ(added.text, "fix the login");
    EXPECT_EQ(added.projectID, unknown);
    EXPECT_EQ(added.status, TodoStatus::open);
    EXPECT_EQ(added.createdAt, at());
    // Stored, then titled and triaged in the background, and those results stored too.
    const std::optional<Todo> row = stored(added.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text, "fix the login");
    EXPECT_EQ(row->summary, "Title: fix the login");
    // It is the only open to-do of its group, so the model ranks it 0.
    EXPECT_EQ(row->triageRank, 0);
    EXPECT_EQ(row->triageReason, "first look");
    EXPECT_EQ(row->updatedAt, added.updatedAt) << "background results never stamp the to-do";
    const std::vector<TodoGroup> groups = onMainValue([&] { return todoList().todoGroups(); });
    ASSERT_EQ(groups.size(), 1u);
    // The to-do keeps the id of the unknown project, but it is shown in the group with the empty
    // id, beside those that have no project.
    EXPECT_EQ(groups[0].id, "");
    EXPECT_EQ(groups[0].projectName, "Unassigned");

    dropTodoTable(data / "metadata.sqlite");
    // A failed save returns nothing and leaves the list as it was, so the to-do never appears
    // without a row behind it.
    EXPECT_EQ(result(todoList().addTodo("lost", alpha.id)), std::nullopt);
    const std::optional<std::string> error = onMainValue([&] { return state().lastError(); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("Add to-do failed: ")) << *error;
    EXPECT_EQ(onMainValue([&] { return todoTexts(todoList().todos()); }),
              std::vector<std::string>{"fix the login"});
}

TEST_F(StoreTodos, OpenToDosAreListedOldestFirstOrByRankAndGroupedInTheProjectsOrder) {
    const Project attic = project("attic"); // known, but archived: not in the list of projects
    // Puts the project among those known by id only, without listing it as active.
    onMain([&] { state().modifyProjectsByID([&](auto& all) { all[attic.id] = attic; }); });
    auto make = [](std::string text, std::optional<std::string> in, double created,
                   std::optional<std::int64_t> rank, TodoStatus status = TodoStatus::open) {
        // The text doubles as the id, and the creation time as the update time, so the
        // expectations below can name to-dos by one letter.
        Todo t = todo(text, created, created, text);
        if (in) t.projectID = ProjectID(*in);
        t.triageRank = rank;
        t.status = status;
        return t;
    };
    onMain([&] {
        todoList().stateForTesting().setTodos(
            {make("g", "beta", 5, 2), make("a", "beta", 10, 2), make("b", std::nullopt, 20, std::nullopt),
             make("c", "alpha", 30, 1), make("d", "attic", 40, 1), make("e", "gone", 50, std::nullopt),
             make("f", "alpha", 60, 0, TodoStatus::done)});
        todoList().stateForTesting().setTodoSummaries({{"alpha", "alpha line"}, {"", "loose ends"}});
    });
    auto open = [&] { return onMainValue([&] { return todoTexts(todoList().openTodos()); }); };
    // Creation times 5, 10, 20, 30, 40 and 50 give this order despite the ranks; f is done and
    // left out.
    EXPECT_EQ(open(), (std::vector<std::string>{"g", "a", "b", "c", "d", "e"}));
    onMain([&] { todoList().enableTriageSort(); });
    // Equal ranks, and no rank at all, go oldest first; unranked ones after every ranked one.
    EXPECT_EQ(open(), (std::vector<std::string>{"c", "d", "g", "a", "b", "e"}));

    const std::vector<TodoGroup> groups = onMainValue([&] { return todoList().todoGroups(); });
    // The archived project gets no group, and its to-do d is in none of the three, although the
    // flat list above has it.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].id, "alpha");
    EXPECT_EQ(groups[0].projectName, "Notes alpha");
    EXPECT_EQ(todoTexts(groups[0].todos), std::vector<std::string>{"c"});
    EXPECT_EQ(groups[0].summary, "alpha line");
    EXPECT_EQ(groups[1].id, "beta");
    EXPECT_EQ(todoTexts(groups[1].todos), (std::vector<std::string>{"g", "a"}));
    // A group with no line yet answers an empty string rather than nothing.
    EXPECT_EQ(groups[1].summary, "");
    EXPECT_EQ(groups[2].id, "");
    EXPECT_EQ(groups[2].projectID, std::nullopt);
    EXPECT_EQ(groups[2].projectName, "Unassigned");
    // This group gathers b, which has no project, and e, whose project is unknown; neither has a
    // rank, so the older goes first.
    EXPECT_EQ(todoTexts(groups[2].todos), (std::vector<std::string>{"b", "e"}));
    EXPECT_EQ(groups[2].summary, "loose ends");

    // Sorting by rank was on, so one toggle turns it off.
    onMain([&] { todoList().toggleTriageSort(); });
    EXPECT_FALSE(onMainValue([&] { return todoList().triageSortEnabled(); }));
}

TEST_F(StoreTodos, EditsSaveWhatChangedAndOnlyANewTextIsTitledAndTriagedAgain) {
    const Todo t = add("draft", alpha.id);
    // Adding has already asked for a title and a triage, so the counts are taken now and later
    // growth comes from the edits alone.
    const std::size_t titles = model->itemRequests.size();
    const std::size_t passes = model->triageGroups.size();
    clockSeconds += 10;

    using ProjectChange = std::optional<std::optional<ProjectID>>;
    // The project change is an optional within an optional: an absent outer one leaves the project
    // alone, while a present outer one with nothing inside clears it.
    run(todoList().updateTodo(t.id, std::string("  \n"), ProjectChange(beta.id)));
    EXPECT_EQ(stored(t.id)->projectID, alpha.id) << "a blank text changes nothing, the project included";
    EXPECT_EQ(stored(t.id)->updatedAt, t.updatedAt);

    // Trimmed, this is the text it already has, so only the project and the update time change and
    // the model is not asked again.
    run(todoList().updateTodo(t.id, std::string(" draft "), ProjectChange(beta.id)));
    EXPECT_EQ(stored(t.id)->projectID, beta.id);
    EXPECT_EQ(stored(t.id)->updatedAt, at());
    EXPECT_EQ(stored(t.id)->summary, "Title: draft");
    EXPECT_EQ(model->itemRequests.size(), titles);
    EXPECT_EQ(model->triageGroups.size(), passes);

    // No text is given and the inner project is empty, so this only takes the to-do out of its
    // project.
    run(todoList().updateTodo(t.id, std::nullopt, ProjectChange(std::optional<ProjectID>())));
    EXPECT_EQ(stored(t.id)->projectID, std::nullopt);

    run(todoList().updateTodo(t.id, std::string("final plan"), std::nullopt));
    EXPECT_EQ(model->itemRequests.back(), "final plan");
    // The new text also starts a triage, as the old verdict was about other words.
    EXPECT_GT(model->triageGroups.size(), passes);
    EXPECT_EQ(stored(t.id)->summary, "Title: final plan");
    EXPECT_EQ(current(t.id)->text, "final plan");
}

TEST_F(StoreTodos, AMoveToTheSameProjectSavesNothingAndOnlyChangesOfOpenRetriage) {
    const Todo t = add("ship it", alpha.id);
    // A triage asks the model only about open to-dos. This one stays open, so a pass can still be
    // seen once the other is done.
    add("keeps a group open", alpha.id);
    clockSeconds += 10;
    const std::size_t passes = model->triageGroups.size();
    // It is already in this project, so nothing is saved and the old update time stays, although
    // the clock has moved on ten seconds.
    run(todoList().moveTodo(t.id, alpha.id));
    EXPECT_EQ(stored(t.id)->updatedAt, t.updatedAt);
    run(todoList().moveTodo(t.id, std::nullopt));
    EXPECT_EQ(stored(t.id)->projectID, std::nullopt);
    EXPECT_EQ(stored(t.id)->updatedAt, at());
    EXPECT_EQ(model->triageGroups.size(), passes) << "a move alone starts no triage";

    struct Step {
        TodoStatus to;
        bool retriaged;
    };
    // A step retriages when it leaves open or enters it. Open to done does, done to done and done
    // to dispatched do not, and dispatched back to open does.
    const std::vector<Step> walk{{TodoStatus::done, true},
                                 {TodoStatus::done, false},
                                 {TodoStatus::dispatched, false},
                                 {TodoStatus::open, true}};
    for (const Step& step : walk) {
        // Moving the clock at every step lets the stamp show that each call saved, including the
        // one that repeats the status.
        clockSeconds += 1;
        const std::size_t before = model->triageGroups.size();
        run(todoList().setTodoStatus(t.id, step.to));
        EXPECT_EQ(stored(t.id)->status, step.to);
        EXPECT_EQ(stored(t.id)->updatedAt, at()) << "saved even when the status stays";
        EXPECT_EQ(model->triageGroups.size() > before, step.retriaged) << "to " << rawValue(step.to);
    }
}

TEST_F(StoreTodos, DeletingDropsTheRowAndItsGroupAndRetriagesOnlyForAnOpenOne) {
    const Todo one = add("one", alpha.id);
    const Todo two = add("two", beta.id);
    // The group's line must exist first, or its absence after the deletion would show nothing.
    EXPECT_TRUE(onMainValue([&] { return todoList().todoSummaries().contains("beta"); }));
    std::size_t passes = model->triageGroups.size();
    run(todoList().deleteTodo(two.id));
    EXPECT_EQ(stored(two.id), std::nullopt);
    EXPECT_EQ(current(two.id), std::nullopt);
    // The last open to-do of beta is gone, so its line goes too instead of outliving the group.
    EXPECT_FALSE(onMainValue([&] { return todoList().todoSummaries().contains("beta"); }));
    // The to-do left in alpha is still open, which gives the new triage something to ask about.
    EXPECT_GT(model->triageGroups.size(), passes);

    run(todoList().setTodoStatus(one.id, TodoStatus::done));
    // Counted again after the status change, so that only the deletion could add to it.
    passes = model->triageGroups.size();
    run(todoList().deleteTodo(one.id));
    EXPECT_EQ(model->triageGroups.size(), passes);
    EXPECT_TRUE(database->loadTodos().empty());
}

TEST_F(StoreTodos, DispatchingStartsAChatFromTheTextAndRecordsItOnTheToDo) {
    const Todo t = add("  write the docs ", alpha.id);
    // Some other chat is open beforehand, so the test can see that a dispatch whose last argument
    // is false does not switch to the new one.
    onMain([&] { state().setOpenSessionID(SessionID("elsewhere")); });
    const std::optional<SessionID> chat = result(todoList().dispatchTodo(t.id, beta, std::nullopt, false));
    ASSERT_TRUE(chat);
    EXPECT_EQ(onMainValue([&] { return state().openSessionID(); }), SessionID("elsewhere"));
    const Session made = record(*chat);
    EXPECT_EQ(made.projectID, beta.id);
    ASSERT_EQ(backends.at(*chat)->starts.size(), 1u);
    // The new chat starts with the trimmed text of the to-do as its prompt.
    EXPECT_EQ(backends.at(*chat)->starts[0].prompt, AgentInput::ofText("write the docs"));
    EXPECT_TRUE(made.worktreePath);
    const std::optional<Todo> after = current(t.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, TodoStatus::dispatched);
    // It was added under alpha and dispatched into beta, so the dispatch moves it.
    EXPECT_EQ(after->projectID, beta.id) << "the project it was started in";
    EXPECT_EQ(after->dispatchedSessionID, chat);
    EXPECT_EQ(after->summary, "Title: write the docs");
    EXPECT_EQ(after->triageReason, "first look");
    // The whole row is compared, so the status, project and chat id, along with the title and
    // verdict it already had, must all have reached the database.
    EXPECT_EQ(stored(t.id), after);

    const Todo followed = add("second", alpha.id);
    // With a last argument of true, the chat that was started also becomes the open one.
    const std::optional<SessionID> shown =
        result(todoList().dispatchTodo(followed.id, alpha, std::nullopt, true));
    ASSERT_TRUE(shown);
    EXPECT_EQ(onMainValue([&] { return state().openSessionID(); }), shown);

    // A chat that cannot be made leaves the to-do as it was.
    const Todo stuck = add("nowhere to go", alpha.id);
    // The project's folder does not exist, so making the chat fails before the to-do is touched.
    const Project missing = project("missing", tmp / "no-such-folder");
    EXPECT_EQ(result(todoList().dispatchTodo(stuck.id, missing, std::nullopt, true)), std::nullopt);
    const std::optional<std::string> error = onMainValue([&] { return state().lastError(); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("New chat failed: ")) << *error;
    EXPECT_EQ(current(stuck.id)->status, TodoStatus::open);
    // An id that is not in the list starts nothing.
    EXPECT_EQ(result(todoList().dispatchTodo(TodoID("unknown"), alpha, std::nullopt, true)), std::nullopt);
}

TEST_F(StoreTodos, AGroupIsSummarisedOnlyForNewTextsAndOnlyTheLatestAnswerIsKept) {
    const Todo one = add("alpha one", alpha.id);
    const Todo two = add("alpha two", alpha.id);
    auto line = [&] { return onMainValue([&] { return todoList().todoSummaries().at("alpha"); }); };
    // The texts go to the model oldest first while sorting by rank is off.
    EXPECT_EQ(line(), "gist of alpha one / alpha two");

    // Another order of the same texts asks nothing.
    const std::size_t asked = model->groupRequests.size();
    onMain([&] {
        // These ranks put the second to-do ahead once sorting by rank is on, so the same two texts
        // reach the summary in reverse.
        todoList().stateForTesting().modifyTodos([&](std::vector<Todo>& all) {
            for (Todo& t : all)
                t.triageRank = t.id == two.id ? 0 : 1;
        });
        todoList().enableTriageSort();
        TodoListTestAccess::regenerateTodoSummaries(todoList());
    });
    EXPECT_EQ(model->groupRequests.size(), asked);

    // Two quick changes: the first answer arrives last and is dropped.
    onMain([&] { todoList().clearTriageSort(); });
    // Only group lines are held; titles and triage still go straight through.
    model->holdGroups = true;
    const std::size_t firstGate = model->gates.size();
    run(todoList().updateTodo(one.id, std::string("alpha three"), std::nullopt));
    run(todoList().updateTodo(two.id, std::string("alpha four"), std::nullopt));
    // Each edit asked once for the group's line. The first request saw "alpha three / alpha two",
    // the second "alpha three / alpha four".
    ASSERT_EQ(model->gates.size(), firstGate + 2);
    // The later request is answered first, and its line is shown at once.
    model->release(firstGate + 1);
    settle();
    EXPECT_EQ(line(), "gist of alpha three / alpha four");
    // Now the older answer arrives. Were it accepted, the line would go back to naming "alpha
    // two", a text no to-do has any more.
    model->release(firstGate);
    settle();
    EXPECT_EQ(line(), "gist of alpha three / alpha four");
}

TEST_F(StoreTodos, ATitleThatAddsNothingIsKeptEmptyALateOneIsDroppedAndARestartAsksNoMore) {
    // The first title equals its text apart from case and surrounding white space, and the second
    // is blank, so neither tells the reader anything new.
    model->titles = {{"Fix Login", "  fix login \n"}, {"tidy", ""}};
    const Todo same = add("Fix Login");
    const Todo blank = add("tidy");
    // It is stored as empty rather than absent, which records that the model was asked and keeps
    // the next load from asking again.
    EXPECT_EQ(stored(same.id)->summary, "");
    EXPECT_EQ(stored(blank.id)->summary, "");

    model->holdItems = true;
    const std::size_t firstGate = model->gates.size();
    // Its title request is held, so the edit that follows overtakes it.
    const Todo edited = add("first words");
    run(todoList().updateTodo(edited.id, std::string("second words"), std::nullopt));
    // One gate belongs to the title of the first words, the next to that of the second.
    ASSERT_EQ(model->gates.size(), firstGate + 2);
    model->release(firstGate);
    settle();
    EXPECT_EQ(current(edited.id)->summary, std::nullopt) << "the title of a text it no longer has";
    model->release(firstGate + 1);
    settle();
    // The answer to the current text is still accepted after the late one was dropped.
    EXPECT_EQ(current(edited.id)->summary, "Title: second words");
    EXPECT_EQ(stored(edited.id)->summary, "Title: second words");

    // The next start reads titles and verdicts back and asks only for the group lines.
    model->holdItems = false;
    // Counted before the restart. The model object outlives it, so growth from here on comes from
    // the fresh load.
    const std::size_t titles = model->itemRequests.size();
    const std::size_t passes = model->triageGroups.size();
    const std::size_t groups = model->groupRequests.size();
    restart();
    know();
    run(todoList().loadTodos());
    EXPECT_EQ(onMainValue([&] { return todoTexts(todoList().todos()); }),
              (std::vector<std::string>{"Fix Login", "tidy", "second words"}));
    // Two of the three titles are empty, and even those are not asked for again.
    EXPECT_EQ(model->itemRequests.size(), titles);
    EXPECT_EQ(model->triageGroups.size(), passes);
    // The group lines are not read back from the database, so each start has to ask for them anew.
    EXPECT_GT(model->groupRequests.size(), groups);
    EXPECT_EQ(onMainValue([&] { return todoList().todoSummaries().at(""); }),
              "gist of Fix Login / tidy / second words");
}

TEST_F(StoreTodos, OnlyTheLatestTriagePassOfAGroupCountsAndTriagingLastsUntilEveryPassEnded) {
    const Todo crash = add("crash on start", alpha.id);
    const Todo icons = add("polish icons", alpha.id);
    const Todo loose = add("loose idea");
    model->holdTriage = true;
    // The first pass takes this gate and the next, one for alpha and one for the to-do without a
    // project; the second pass takes the two after them.
    const std::size_t firstGate = model->gates.size();
    model->verdicts = [](const std::vector<TriageInput>& inputs) {
        return TodoModel::inOrder(inputs, "stale");
    };
    onMain([&] { TodoListTestAccess::retriageOpenTodos(todoList()); });
    model->verdicts = [](const std::vector<TriageInput>& inputs) {
        std::vector<TriageItem> items = TodoModel::inOrder(inputs, "fresh");
        // Reversed and ranked anew, crash and icons come out as icons 0 and crash 1, so the fresh
        // answer differs from the stale one in rank as well as in reason.
        std::reverse(items.begin(), items.end());
        for (std::size_t i = 0; i < items.size(); ++i)
            items[i].rank = static_cast<std::int64_t>(i);
        return items;
    };
    onMain([&] { TodoListTestAccess::retriageOpenTodos(todoList()); });
    ASSERT_EQ(model->gates.size(), firstGate + 4) << "one pass per group, twice";
    auto triaging = [&] {
        return onMainValue(
            [&] { return std::pair(todoList().triaging(), todoList().outstandingTriagePasses()); });
    };
    // A newer pass does not take the older one off the count: two groups asked twice make four.
    EXPECT_EQ(triaging(), std::pair(true, std::int64_t(4)));

    // The second pass ends first. Its answers are the ones to keep, yet triaging stays on because
    // the two older requests are still out.
    model->release(firstGate + 2);
    model->release(firstGate + 3);
    settle();
    EXPECT_EQ(triaging(), std::pair(true, std::int64_t(2)));
    // The older answers arrive last. They bring the count from 2 to 0 but must not replace the
    // fresh verdicts.
    model->release(firstGate);
    model->release(firstGate + 1);
    settle();
    EXPECT_EQ(triaging(), std::pair(false, std::int64_t(0)));
    for (const Todo& t : {crash, icons, loose}) {
        // Both the list and the row are checked, since a stale answer could overwrite either one.
        EXPECT_EQ(current(t.id)->triageReason, "fresh") << t.text;
        EXPECT_EQ(stored(t.id)->triageReason, "fresh") << t.text;
    }
    EXPECT_EQ(current(icons.id)->triageRank, 0);
    EXPECT_EQ(current(crash.id)->triageRank, 1);
}

TEST_F(StoreTodos, ATriageAnswerChangesOnlyTheToDosItNamesAndNothingStartsWithoutOpenOnes) {
    const Todo one = add("one", alpha.id);
    const Todo two = add("two", alpha.id);
    const Todo before = *current(one.id);
    model->verdicts = [](const std::vector<TriageInput>& inputs) {
        // The answer leaves out the first to-do, names the second twice and adds an id nobody has.
        return std::vector<TriageItem>{
            {.id = inputs[1].id, .level = TriageLevel::critical, .rank = 0, .reason = std::string("urgent")},
            {.id = TodoID("stranger"), .level = TriageLevel::low, .rank = 1, .reason = std::nullopt},
            {.id = inputs[1].id, .level = TriageLevel::low, .rank = 5, .reason = std::nullopt}};
    };
    onMain([&] { TodoListTestAccess::retriageOpenTodos(todoList()); });
    const std::optional<Todo> kept = current(one.id);
    // Left out of the answer, this to-do keeps its earlier verdict instead of being cleared.
    EXPECT_EQ(kept->triageLevel, before.triageLevel);
    EXPECT_EQ(kept->triageRank, before.triageRank);
    EXPECT_EQ(kept->triageReason, before.triageReason);
    // Of the two items for the same to-do the first counts: critical at rank 0 stays, and low at
    // rank 5 is ignored.
    EXPECT_EQ(onMainValue([&] { return todoList().triageItem(two.id); }),
              (TriageItem{
                  .id = two.id, .level = TriageLevel::critical, .rank = 0, .reason = std::string("urgent")}));
    // The unknown id is skipped and creates no to-do.
    EXPECT_EQ(onMainValue([&] { return todoList().todos().size(); }), 2u);
    // Without a function the model goes back to ranking every input in order.
    model->verdicts = nullptr;

    onMain([&] {
        todoList().stateForTesting().modifyTodos(
            [&](std::vector<Todo>& all) { all[0].triageRank = std::nullopt; });
    });
    // The oldest to-do lost its rank just above but still has a level, so an item is returned,
    // with 0 for the missing rank.
    EXPECT_EQ(onMainValue([&] { return todoList().triageItem(one.id)->rank; }), 0);
    EXPECT_EQ(onMainValue([&] { return todoList().triageLevel(one.id); }), TriageLevel::high);
    EXPECT_EQ(onMainValue([&] { return todoList().triageItem(TodoID("unknown")); }), std::nullopt);

    run(todoList().setTodoStatus(one.id, TodoStatus::done));
    run(todoList().setTodoStatus(two.id, TodoStatus::done));
    // Finishing the first may have started a pass for the second, so the count is taken once both
    // are done.
    const std::size_t passes = model->triageGroups.size();
    onMain([&] { TodoListTestAccess::retriageOpenTodos(todoList()); });
    EXPECT_EQ(model->triageGroups.size(), passes);
    // With nothing open no pass begins, so the flag must not stay on waiting for an answer that
    // will never come.
    EXPECT_FALSE(onMainValue([&] { return todoList().triaging(); }));
}

} // namespace
} // namespace morvane::testing
