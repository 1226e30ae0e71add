// The user's to-dos as the store holds them: read whole from the metadata store, and saved one
// at a time before the in-memory list shows the change; their order and groups; a to-do turned
// into a chat; and the summary lines, titles and triage verdicts the intelligence provider
// writes for them in the background.
//
// Background answers are never cancelled when a newer request supersedes them: each task knows
// what it asked for (a group's signature, the to-do's text, the group's pass number) and keeps
// its answer only while the store still matches it.

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/AppStoreTodoBodies.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Session/RandomName.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;
using app_store_work::onBlocking;

namespace {

// A user's change travels through saveTodoRow first and reaches the list through upsertTodo only
// once the database has taken it, so a refused save leaves the list as it was and sets the last
// error. deleteTodo is the exception: it drops the to-do even when the database fails. Answers
// from the intelligence provider go the other way, into the list first and then to disk through
// saveQuietly. The background tasks share the store's signature and token maps, which are updated
// before a task starts so that its answer can be matched on return. They hold the store weakly and
// give up if it is gone.
bool oldestFirst(const Todo& a, const Todo& b) {
    return AppStore::createdOldestFirst(a, b);
}

// The result points into the list passed in, so it lasts only until that list changes. Callers
// copy what they need from it before they suspend or modify the list.
const Todo* findTodo(const std::vector<Todo>& list, const TodoID& id) {
    auto found = std::find_if(list.begin(), list.end(), [&](const Todo& entry) { return entry.id == id; });
    return found == list.end() ? nullptr : &*found;
}

// What the metadata store refused, or "" when the to-do was saved.
asio::awaitable<std::string> saveTodoRow(AppStore& store, Todo todo) {
    // The reference does not keep the store alive while the save runs; the calling coroutine has
    // to hold a shared pointer to it.
    std::shared_ptr<SessionMetadataStore> db = store.database();
    // A missing database counts as a failed save, so additions and edits are refused without one
    // instead of living only in memory.
    if (!db) co_return std::string("no metadata store");
    std::string failure;
    try {
        // The closure owns both the database pointer and the to-do, because it runs on the
        // blocking executor while this coroutine is suspended.
        auto save = [db, todo = std::move(todo)] { db->saveTodo(todo); };
        co_await onBlocking(store.blockingExecutor(), std::move(save));
    } catch (...) {
        failure = describe(std::current_exception());
        // An empty string means success to the callers, so an exception that describes itself as
        // nothing still has to yield some text.
        if (failure.empty()) failure = "unknown error";
    }
    co_return failure;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The list

asio::awaitable<void> AppStore::loadTodos() {
    // Keeps the store alive across the suspension below, since its members are used again
    // afterwards. The other coroutines here that take `self` do so for the same reason.
    auto self = shared_from_this();
    std::vector<Todo> loaded;
    if (std::shared_ptr<SessionMetadataStore> db = database()) {
        try {
            auto read = [db] { return db->loadTodos(); };
            std::vector<Todo> rows = co_await onBlocking(blockingExecutor(), std::move(read));
            loaded = std::move(rows);
        } catch (...) {
            // An unreadable list shows as none; the rows stay on disk for the next load.
            logDroppedError(LogCategory::store, "Could not read the stored to-dos");
            loaded.clear();
        }
    }
    // The list has to be in place before the three calls below, which read it from the store. With
    // no database it becomes empty.
    setTodos(stableSorted(std::move(loaded), oldestFirst));
    AppStoreTodoBodies::regenerateTodoSummaries(*this);
    AppStoreTodoBodies::ensureTodoItemSummaries(*this);
    AppStoreTodoBodies::ensureTodoTriage(*this);
}

// The project is set before the presented flag, so code that reacts to the flag already finds the
// right project.
void AppStore::presentQuickTodo(std::optional<ProjectID> projectID) {
    setQuickTodoProjectID(std::move(projectID));
    setQuickTodoPresented(true);
}

// Hands out a copy. The changing methods edit such a copy and pass it to persistTodo, so the list
// shows nothing until the save has succeeded.
std::optional<Todo> AppStore::todo(const TodoID& id) const {
    const Todo* found = findTodo(todos(), id);
    if (!found) return std::nullopt;
    return *found;
}

// The triage order is applied here, at reading time; the stored list itself stays oldest first
// whatever the setting.
std::vector<Todo> AppStore::openTodos() const {
    std::vector<Todo> open;
    for (const Todo& entry : todos())
        if (entry.status == TodoStatus::open) open.push_back(entry);
    if (triageSortEnabled()) return stableSorted(std::move(open), triageOrder);
    return stableSorted(std::move(open), oldestFirst);
}

// Groups follow the order of projects(), with the unassigned group last, and projects without open
// to-dos are left out. Inside a group the to-dos keep the order openTodos gave them, because they
// are appended to their bucket in that order.
std::vector<TodoGroup> AppStore::todoGroups() const {
    const std::vector<Todo> open = openTodos();
    if (open.empty()) return {};
    std::map<std::string, std::vector<Todo>> buckets;
    for (const Todo& entry : open)
        buckets[AppStoreTodoBodies::todoGroupKey(*this, entry)].push_back(entry);

    const std::map<std::string, std::string>& lines = todoSummaries();
    auto summaryOf = [&lines](const std::string& key) {
        auto found = lines.find(key);
        return found == lines.end() ? std::string() : found->second;
    };
    std::vector<TodoGroup> groups;
    for (const Project& project : projects()) {
        auto bucket = buckets.find(project.id.rawValue());
        if (bucket == buckets.end()) continue;
        groups.push_back(TodoGroup{.id = bucket->first,
                                   .projectID = project.id,
                                   .projectName = project.name,
                                   .todos = std::move(bucket->second),
                                   .summary = summaryOf(bucket->first)});
        // A project listed twice still makes one group.
        buckets.erase(bucket);
    }
    // The to-dos of an archived project have a key but no group: they wait for it to return.
    if (auto none = buckets.find(std::string()); none != buckets.end()) {
        // The empty key gathers to-dos without a project and those whose project is not in
        // projectsByID. Such a to-do may still carry a project ID, though the group itself has
        // none.
        groups.push_back(TodoGroup{.id = std::string(),
                                   .projectID = std::nullopt,
                                   .projectName = "Unassigned",
                                   .todos = std::move(none->second),
                                   .summary = summaryOf(std::string())});
    }
    return groups;
}

// ---------------------------------------------------------------------------------------------
// Changes

asio::awaitable<std::optional<Todo>> AppStore::addTodo(std::string text, std::optional<ProjectID> projectID) {
    auto self = shared_from_this();
    std::string trimmed = text::trimmed(text);
    if (trimmed.empty()) co_return std::nullopt;
    Todo added;
    added.id = TodoID::generate();
    added.text = std::move(trimmed);
    added.projectID = std::move(projectID);
    added.status = TodoStatus::open;
    added.createdAt = now()();
    added.updatedAt = now()();

    // A refused save returns nothing, just as a blank text does; the difference shows only in the
    // last error.
    const std::string failure = co_await saveTodoRow(*this, added);
    if (!failure.empty()) {
        setLastError("Add to-do failed: " + failure);
        co_return std::nullopt;
    }
    // The to-do must be in the list before the next two calls: summarizeTodoItem looks it up by ID
    // and silently does nothing if it is missing, and the triage collects its inputs from the
    // list.
    AppStoreTodoBodies::upsertTodo(*this, added);
    AppStoreTodoBodies::summarizeTodoItem(*this, added.id);
    AppStoreTodoBodies::retriageOpenTodos(*this);
    co_return added;
}

// An absent argument leaves its field alone. The project is doubly optional so that it can also be
// cleared: an outer value holding an empty inner one removes the project, while an empty outer one
// keeps it. With neither argument given, the to-do is still saved with a new update time.
asio::awaitable<void> AppStore::updateTodo(TodoID id, std::optional<std::string> text,
                                           std::optional<std::optional<ProjectID>> projectID) {
    std::optional<Todo> edited = todo(id);
    if (!edited) co_return;
    auto self = shared_from_this();
    bool textChanged = false;
    if (text) {
        std::string trimmed = text::trimmed(*text);
        // A blank text is a slip, not a wish to move the to-do: nothing changes.
        if (trimmed.empty()) co_return;
        // The comparison uses the trimmed text, so changing "Buy milk" to " Buy milk " keeps the
        // title and asks for no new one.
        if (trimmed != edited->text) {
            edited->text = std::move(trimmed);
            // The title belonged to the old text. Clearing it also lets ensureTodoItemSummaries
            // ask again at the next load, if the to-do is open and no answer arrived before then.
            edited->summary = std::nullopt;
            textChanged = true;
        }
    }
    if (projectID) edited->projectID = *projectID;
    edited->updatedAt = now()();
    co_await AppStoreTodoBodies::persistTodo(*this, std::move(*edited));
    // A change of project alone stops here: upsertTodo has already asked for new group summaries,
    // and the to-do keeps the triage verdict it had.
    if (!textChanged) co_return;
    AppStoreTodoBodies::summarizeTodoItem(*this, id);
    AppStoreTodoBodies::retriageOpenTodos(*this);
}

// Moving to the project it already has writes nothing and leaves the update time alone. After a
// real move both groups have different texts, so upsertTodo asks for summaries of both: moving A
// from {A, B} to {C} asks for {B} and {A, C}.
asio::awaitable<void> AppStore::moveTodo(TodoID id, std::optional<ProjectID> project) {
    std::optional<Todo> moved = todo(id);
    if (!moved || moved->projectID == project) co_return;
    auto self = shared_from_this();
    moved->projectID = std::move(project);
    moved->updatedAt = now()();
    co_await AppStoreTodoBodies::persistTodo(*this, std::move(*moved));
}

asio::awaitable<void> AppStore::setTodoStatus(TodoID id, TodoStatus status) {
    std::optional<Todo> changed = todo(id);
    if (!changed) co_return;
    auto self = shared_from_this();
    const TodoStatus before = changed->status;
    changed->status = status;
    changed->updatedAt = now()();
    co_await AppStoreTodoBodies::persistTodo(*this, std::move(*changed));
    // Triage covers open to-dos only, so a change between two statuses that are not open needs no
    // new pass.
    if (before == TodoStatus::open || status == TodoStatus::open)
        AppStoreTodoBodies::retriageOpenTodos(*this);
}

asio::awaitable<void> AppStore::deleteTodo(TodoID id) {
    auto self = shared_from_this();
    // Read before the deletion, because afterwards the list can no longer tell whether the to-do
    // was open.
    const std::optional<Todo> deleted = todo(id);
    const bool wasOpen = deleted && deleted->status == TodoStatus::open;
    if (std::shared_ptr<SessionMetadataStore> db = database()) {
        try {
            auto remove = [db, id] { db->deleteTodo(id); };
            co_await onBlocking(blockingExecutor(), std::move(remove));
        } catch (...) {
            // The to-do leaves the list all the same; a row that survived comes back at the next load.
            logDroppedError(LogCategory::store, "Could not delete the stored to-do " + id.rawValue());
        }
    }
    // The list is copied only after the suspension, so changes made to it while the database
    // worked are kept.
    std::vector<Todo> kept = todos();
    std::erase_if(kept, [&](const Todo& entry) { return entry.id == id; });
    setTodos(std::move(kept));
    AppStoreTodoBodies::regenerateTodoSummaries(*this);
    if (wasOpen) AppStoreTodoBodies::retriageOpenTodos(*this);
}

asio::awaitable<std::optional<SessionID>>
AppStore::dispatchTodo(TodoID id, Project in, std::optional<std::string> model, bool follow) {
    std::optional<Todo> dispatched = todo(id);
    if (!dispatched) co_return std::nullopt;
    auto self = shared_from_this();
    // Taken out now, because `in` is moved into the session's creation before the ID is needed
    // again.
    const ProjectID project = in.id;
    CreateSessionOptions creation{
        .title = RandomName::generate(),
        .prompt = text::trimmed(dispatched->text),
        .base = std::nullopt,
        .model = std::move(model),
        .effort = std::nullopt,
        .useWorktree = true,
        .auto_ = std::nullopt,
        .autoShip = std::nullopt,
        .attachments = {},
        .ephemeral = false,
        .spawnedBy = std::nullopt,
        .startRun = true,
        .spanfieldOriginDeviceID = std::nullopt,
    };
    // The chat comes first and the to-do is marked afterwards, so a failed creation leaves the
    // to-do open and unchanged.
    std::optional<SessionID> chat =
        co_await createSessionReporting(std::move(in), std::move(creation), "New chat failed: ");
    if (!chat) co_return std::nullopt;
    // Without `follow` the chat shown stays the one the user has open.
    if (follow) setOpenSessionID(*chat);

    dispatched->status = TodoStatus::dispatched;
    // The to-do takes on the project its chat was created in, which may differ from the one it was
    // filed under.
    dispatched->projectID = project;
    dispatched->dispatchedSessionID = *chat;
    dispatched->updatedAt = now()();
    co_await AppStoreTodoBodies::persistTodo(*this, std::move(*dispatched));
    AppStoreTodoBodies::retriageOpenTodos(*this);
    // The chat is returned even when marking the to-do could not be saved, since the chat exists
    // by then; persistTodo has set the last error.
    co_return chat;
}

// Failure is reported through the last error alone. The caller gets no result, and the list keeps
// the previous version of the to-do.
asio::awaitable<void> AppStoreTodoBodies::persistTodo(AppStore& store, Todo todo) {
    const std::string failure = co_await saveTodoRow(store, todo);
    if (!failure.empty()) {
        store.setLastError("Save to-do failed: " + failure);
        co_return;
    }
    upsertTodo(store, std::move(todo));
}

// Replaces the entry with the same ID or appends a new one, working on a copy so that the store
// receives the finished, sorted list in one step. This changes memory only; saving is up to the
// caller.
void AppStoreTodoBodies::upsertTodo(AppStore& store, Todo todo) {
    std::vector<Todo> list = store.todos();
    auto same =
        std::find_if(list.begin(), list.end(), [&](const Todo& entry) { return entry.id == todo.id; });
    if (same != list.end())
        *same = std::move(todo);
    else
        list.push_back(std::move(todo));
    store.setTodos(AppStore::stableSorted(std::move(list), oldestFirst));
    regenerateTodoSummaries(store);
}

// ---------------------------------------------------------------------------------------------
// Triage reading and sorting

std::optional<TriageItem> AppStore::triageItem(const TodoID& id) const {
    // A to-do without a level has not been triaged and gives no item. A level without a rank is
    // reported with rank 0.
    const Todo* found = findTodo(todos(), id);
    if (!found || !found->triageLevel) return std::nullopt;
    return TriageItem{.id = found->id,
                      .level = *found->triageLevel,
                      .rank = found->triageRank.value_or(0),
                      .reason = found->triageReason};
}

// Empty both for an unknown to-do and for one that is not triaged yet.
std::optional<TriageLevel> AppStore::triageLevel(const TodoID& id) const {
    const Todo* found = findTodo(todos(), id);
    if (!found) return std::nullopt;
    return found->triageLevel;
}

void AppStore::enableTriageSort() {
    setTriageSortEnabled(true);
}

void AppStore::clearTriageSort() {
    setTriageSortEnabled(false);
}

void AppStore::toggleTriageSort() {
    setTriageSortEnabled(!triageSortEnabled());
}

// ---------------------------------------------------------------------------------------------
// Summaries and triage

std::string AppStoreTodoBodies::todoGroupKey(const AppStore& store, const Todo& todo) {
    // This key ties together the groups, their summary lines, their signatures and their triage
    // tokens, so all of them must derive it here.
    if (todo.projectID && store.projectsByID().contains(*todo.projectID)) return todo.projectID->rawValue();
    return std::string();
}

// Equal texts give equal signatures whatever their order, so switching the triage sort on or off
// asks for no new summaries. std::hash promises stable values only within one run of the program,
// so a signature can be compared only with others from the same run.
std::int64_t AppStoreTodoBodies::groupSignature(const TodoGroup& group) {
    std::vector<std::string> texts;
    texts.reserve(group.todos.size());
    for (const Todo& entry : group.todos)
        texts.push_back(entry.text);
    std::sort(texts.begin(), texts.end());
    // The separator keeps different splits apart: without it, "ab" and "c" would join to the same
    // string as "a" and "bc".
    return static_cast<std::int64_t>(std::hash<std::string>{}(text::joined(texts, "\x01")));
}

void AppStoreTodoBodies::regenerateTodoSummaries(AppStore& store) {
    const std::vector<TodoGroup> groups = store.todoGroups();
    store.setTodoSummaries(AppStore::keepingCurrentGroups(store.todoSummaries(), groups));
    std::map<std::string, std::int64_t> signatures =
        AppStore::keepingCurrentGroups(store.todoSummarySignatures(), groups);
    std::vector<std::pair<TodoGroup, std::int64_t>> asking;
    for (const TodoGroup& group : groups) {
        const std::int64_t signature = groupSignature(group);
        auto known = signatures.find(group.id);
        // A matching signature means these very texts were already asked about, whether the answer
        // has arrived or is still on its way. This is what makes it cheap to call this method
        // after every list change.
        if (known != signatures.end() && known->second == signature) continue;
        signatures[group.id] = signature;
        asking.emplace_back(group, signature);
    }
    // Stored before any task starts, because summarizeGroup accepts an answer only if its
    // signature is the one recorded here.
    store.setTodoSummarySignatures(std::move(signatures));

    std::shared_ptr<IntelligenceProviding> intelligence = store.intelligence();
    std::weak_ptr<AppStore> weak = store.weak_from_this();
    for (auto& [group, signature] : asking) {
        std::vector<std::string> texts;
        for (const Todo& entry : group.todos)
            texts.push_back(entry.text);
        // The task holds the store weakly, so a slow request does not keep it alive, while the
        // provider is shared and lasts until the answer is in.
        store.startMainTask([weak, intelligence, key = group.id, signature, texts](TaskHandle) {
            return summarizeGroup(weak, intelligence, key, signature, texts);
        });
    }
}

asio::awaitable<void> AppStoreTodoBodies::summarizeGroup(std::weak_ptr<AppStore> weak,
                                                         std::shared_ptr<IntelligenceProviding> intelligence,
                                                         std::string key, std::int64_t signature,
                                                         std::vector<std::string> texts) {
    std::string line = co_await intelligence->summarizeTodos(std::move(texts), key, std::nullopt);
    std::shared_ptr<AppStore> store = weak.lock();
    if (!store) co_return;
    // Suppose a group grows from {A} to {A, B} while its first request runs. The map then holds
    // the signature of {A, B}, so the answer for {A} fails the check below and is dropped.
    auto asked = store->todoSummarySignatures().find(key);
    // The group's texts changed while this was asked: a newer request has its summary to write.
    if (asked == store->todoSummarySignatures().end() || asked->second != signature) co_return;
    std::map<std::string, std::string> lines = store->todoSummaries();
    lines[key] = std::move(line);
    store->setTodoSummaries(std::move(lines));
}

void AppStoreTodoBodies::ensureTodoItemSummaries(AppStore& store) {
    // The IDs are gathered first so that no task is started while the list is being iterated. A
    // title that is present but empty does not count as missing.
    std::vector<TodoID> untitled;
    for (const Todo& entry : store.todos())
        if (entry.status == TodoStatus::open && !entry.summary) untitled.push_back(entry.id);
    for (const TodoID& id : untitled)
        summarizeTodoItem(store, id);
}

void AppStoreTodoBodies::summarizeTodoItem(AppStore& store, const TodoID& id) {
    const Todo* found = findTodo(store.todos(), id);
    if (!found) return;
    std::shared_ptr<IntelligenceProviding> intelligence = store.intelligence();
    std::weak_ptr<AppStore> weak = store.weak_from_this();
    // The text is captured as it stands now; summarizeItem compares it with the list's text later
    // to notice an edit made in between.
    store.startMainTask([weak, intelligence, id, text = found->text](TaskHandle) {
        return summarizeItem(weak, intelligence, id, text);
    });
}

asio::awaitable<void> AppStoreTodoBodies::summarizeItem(std::weak_ptr<AppStore> weak,
                                                        std::shared_ptr<IntelligenceProviding> intelligence,
                                                        TodoID id, std::string text) {
    const std::string answer = text::trimmed(co_await intelligence->summarizeTodo(text, std::nullopt));
    // An empty title marks a to-do whose own text is its best one; being present, it is not
    // asked for again.
    std::string summary = answer;
    // Case is ignored, so the answer "buy milk" for "Buy milk" adds nothing and is stored as an
    // empty title.
    if (answer.empty() || text::lowercased(answer) == text::lowercased(text)) summary.clear();

    std::shared_ptr<AppStore> store = weak.lock();
    if (!store) co_return;
    const Todo* current = findTodo(store->todos(), id);
    // Drops the answer if the to-do was deleted, edited or already has this title. A missing title
    // is not equal to an empty one, so the first empty answer still gets through and is saved.
    if (!current || current->text != text || current->summary == summary) co_return;
    store->modifyTodos([&](std::vector<Todo>& list) {
        for (Todo& entry : list)
            if (entry.id == id) {
                entry.summary = summary;
                break;
            }
    });
    co_await saveQuietly(store, id);
}

// A single open to-do without a level is enough to start passes for all groups that have open
// to-dos, not just its own.
void AppStoreTodoBodies::ensureTodoTriage(AppStore& store) {
    const std::vector<Todo>& list = store.todos();
    const bool untriaged = std::any_of(list.begin(), list.end(), [](const Todo& entry) {
        return entry.status == TodoStatus::open && !entry.triageLevel;
    });
    if (untriaged) retriageOpenTodos(store);
}

// Starts one pass per group with open to-dos, including groups where nothing changed.
void AppStoreTodoBodies::retriageOpenTodos(AppStore& store) {
    std::map<std::string, std::vector<Todo>> buckets;
    for (const Todo& entry : store.todos())
        if (entry.status == TodoStatus::open) buckets[todoGroupKey(store, entry)].push_back(entry);
    if (buckets.empty()) return;

    std::shared_ptr<IntelligenceProviding> intelligence = store.intelligence();
    std::weak_ptr<AppStore> weak = store.weak_from_this();
    for (auto& [key, bucket] : buckets) {
        std::vector<TriageInput> inputs;
        // The provider gets the to-dos oldest first even while the list is shown in triage order,
        // so earlier verdicts do not shape the order of the question.
        for (const Todo& entry : AppStore::stableSorted(std::move(bucket), oldestFirst))
            inputs.push_back(TriageInput{.id = entry.id, .text = entry.text});
        std::map<std::string, std::int64_t> tokens = store.triageTokens();
        // A new key starts at 0, so a group's first pass gets token 1. If a second pass takes 2
        // before the first has answered, the answer carrying 1 no longer matches and is discarded.
        const std::int64_t token = tokens[key] + 1;
        tokens[key] = token;
        store.setTriageTokens(std::move(tokens));
        // Counted up once for each task started, and counted down once by triagePass through
        // finishTriagePass, also when its answer is thrown away.
        store.setOutstandingTriagePasses(store.outstandingTriagePasses() + 1);
        store.setTriaging(true);
        store.startMainTask([weak, intelligence, key, token, inputs](TaskHandle) {
            return triagePass(weak, intelligence, key, token, inputs);
        });
    }
}

// The triaging flag falls only with the last pass: with two outstanding, the first to finish
// leaves 1 and the flag stays set, and the second leaves 0 and clears it. The count never drops
// below zero.
void AppStoreTodoBodies::finishTriagePass(AppStore& store) {
    const std::int64_t left = std::max<std::int64_t>(store.outstandingTriagePasses() - 1, 0);
    store.setOutstandingTriagePasses(left);
    if (left == 0) store.setTriaging(false);
}

asio::awaitable<void> AppStoreTodoBodies::triagePass(std::weak_ptr<AppStore> weak,
                                                     std::shared_ptr<IntelligenceProviding> intelligence,
                                                     std::string key, std::int64_t token,
                                                     std::vector<TriageInput> inputs) {
    std::vector<TriageItem> items;
    bool answered = false;
    try {
        items = co_await intelligence->triageTodos(inputs, key, std::nullopt);
        answered = true;
    } catch (...) {
        // Providers answer every request; one that raises all the same must not leave the list
        // marked as triaging for good.
        logDroppedError(LogCategory::store, "A to-do triage request failed");
    }
    std::shared_ptr<AppStore> store = weak.lock();
    if (!store) co_return;
    auto latest = store->triageTokens().find(key);
    // A failed or superseded pass changes no verdicts but must still be counted down, or the
    // triaging flag would stay set.
    if (!answered || latest == store->triageTokens().end() || latest->second != token) {
        finishTriagePass(*store);
        co_return;
    }

    // Should the provider return the same ID twice, emplace keeps the first verdict.
    std::map<TodoID, TriageItem> verdicts;
    for (TriageItem& item : items)
        verdicts.emplace(item.id, std::move(item));
    std::vector<TodoID> triaged;
    std::vector<Todo> list = store->todos();
    // Walking the inputs rather than the answer ignores verdicts for to-dos that were not asked
    // about. A to-do without a verdict keeps its previous one, and one deleted meanwhile is
    // skipped.
    for (const TriageInput& input : inputs) {
        auto verdict = verdicts.find(input.id);
        if (verdict == verdicts.end()) continue;
        auto entry = std::find_if(list.begin(), list.end(), [&](const Todo& t) { return t.id == input.id; });
        if (entry == list.end()) continue;
        entry->triageLevel = verdict->second.level;
        entry->triageRank = verdict->second.rank;
        entry->triageReason = verdict->second.reason;
        triaged.push_back(input.id);
    }
    // In place: the list keeps its order, and an answer that changes nothing notifies nobody.
    store->setTodos(std::move(list));
    // The pass ends before the saves, so the triaging flag does not wait for the disk.
    finishTriagePass(*store);
    for (const TodoID& id : triaged)
        co_await saveQuietly(store, id);
}

asio::awaitable<void> AppStoreTodoBodies::saveQuietly(std::shared_ptr<AppStore> store, TodoID id) {
    // The list's copy, not the one the verdict was applied to: a to-do deleted or edited while
    // an earlier save ran is not written back as it was.
    std::optional<Todo> current = store->todo(id);
    if (!current) co_return;
    // Unlike persistTodo, a failure here only goes to the log: the list keeps the title or
    // verdict, and the last error is left alone.
    const std::string failure = co_await saveTodoRow(*store, std::move(*current));
    if (!failure.empty())
        logNotice(LogCategory::store, "Could not save the to-do " + id.rawValue() + ": " + failure);
}

} // namespace morvane
