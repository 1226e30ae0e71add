// The user's to-dos as the store holds them: read whole from the metadata store, and saved one
// at a time before the in-memory list shows the change; their order and groups; a to-do turned
// into a chat; and the summary lines, titles and triage verdicts the intelligence provider
// writes for them in the background.
//
// Background answers are never cancelled when a newer request supersedes them: each task knows
// what it asked for (a group's signature, the to-do's text, the group's pass number) and keeps
// its answer only while the store still matches it.

#include "MorvaneCore/AppStore/Todos/TodoList.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "MorvaneCore/AppStore/Chats/Chats.h"
#include "MorvaneCore/AppStore/State/AppStoreState.h"
#include "MorvaneCore/Intelligence/IntelligenceProviding.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Platform/StrandHop.h"
#include "MorvaneCore/Session/RandomName.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"
#include "MorvaneProtocol/Text.h"

namespace morvane {

namespace asio = boost::asio;

namespace {

bool oldestFirst(const Todo& a, const Todo& b) {
    return AppStoreState::createdOldestFirst(a, b);
}

const Todo* findTodo(const std::vector<Todo>& list, const TodoID& id) {
    auto found = std::find_if(list.begin(), list.end(), [&](const Todo& entry) { return entry.id == id; });
    return found == list.end() ? nullptr : &*found;
}

// What the metadata store refused, or "" when the to-do was saved.
asio::awaitable<std::string> saveTodoRow(AppStoreState& state, Todo todo) {
    std::shared_ptr<SessionMetadataStore> db = state.database();
    if (!db) co_return std::string("no metadata store");
    std::string failure;
    try {
        auto save = [db, todo = std::move(todo)] { db->saveTodo(todo); };
        co_await callOn(state.blockingExecutor(), std::move(save));
    } catch (...) {
        failure = describe(std::current_exception());
        if (failure.empty()) failure = "unknown error";
    }
    co_return failure;
}

} // namespace

// The steps the to-do operations share, and the background work that follows a change of the
// list: a summary line per group, a short title per open to-do and a triage verdict per open
// to-do, each asked of `intelligence` in a task of its own whose answer is kept only while what
// it was asked for still stands. Each task holds the store's state weakly; the to-dos live as
// long as it does.
struct TodoListBodies {
    // Replaces the first entry of `todos` with the same id, or appends `todo`; then sorts the
    // list by creation, oldest first, ties in their previous order, and brings the group
    // summaries up to date.
    static void upsertTodo(TodoList& self, Todo todo);
    // The key a to-do is grouped, summarised and triaged under: its project's identifier when
    // the store knows that project, else "" (no project).
    static std::string todoGroupKey(const TodoList& self, const Todo& todo);
    // The texts of a group sorted, joined by U+0001 and hashed: equal for the same texts in any
    // order, within one run.
    static std::int64_t groupSignature(const TodoGroup& group);
    // Drops the summaries of groups that are gone and asks anew for each group whose texts
    // changed since its summary was asked for.
    static void regenerateTodoSummaries(TodoList& self);
    // Asks for the title of every open to-do that has none.
    static void ensureTodoItemSummaries(TodoList& self);
    // One set of triage passes when some open to-do was never triaged.
    static void ensureTodoTriage(TodoList& self);
    // Asks for the to-do's title; the answer is kept while its text stays.
    static void summarizeTodoItem(TodoList& self, const TodoID& id);
    // One triage pass per group of open to-dos; an earlier pass of a group that has not
    // answered yet is superseded.
    static void retriageOpenTodos(TodoList& self);
    static void finishTriagePass(TodoList& self);
    static boost::asio::awaitable<void> summarizeGroup(std::weak_ptr<AppStoreState> weak, TodoList* self,
                                                       std::shared_ptr<IntelligenceProviding> intelligence,
                                                       std::string key, std::int64_t signature,
                                                       std::vector<std::string> texts);
    static boost::asio::awaitable<void> summarizeItem(std::weak_ptr<AppStoreState> weak, TodoList* self,
                                                      std::shared_ptr<IntelligenceProviding> intelligence,
                                                      TodoID id, std::string text);
    static boost::asio::awaitable<void> triagePass(std::weak_ptr<AppStoreState> weak, TodoList* self,
                                                   std::shared_ptr<IntelligenceProviding> intelligence,
                                                   std::string key, std::int64_t token,
                                                   std::vector<TriageInput> inputs);
    // Saves the to-do as `todos` holds it now, ignoring a failure; one gone from the list is not
    // written back.
    static boost::asio::awaitable<void> saveQuietly(TodoList& self, TodoID id);
};

TodoList::TodoList(AppStoreState& state, Chats& chats)
    : state_(state), chats_(chats), table_(state.mainExecutor()) {}

void TodoList::regenerateTodoSummaries() {
    TodoListBodies::regenerateTodoSummaries(*this);
}

void TodoList::retriageOpenTodos() {
    TodoListBodies::retriageOpenTodos(*this);
}

// ---------------------------------------------------------------------------------------------
// The list

asio::awaitable<void> TodoList::loadTodos() {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::vector<Todo> loaded;
    if (std::shared_ptr<SessionMetadataStore> db = state_.database()) {
        try {
            auto read = [db] { return db->loadTodos(); };
            std::vector<Todo> rows = co_await callOn(state_.blockingExecutor(), std::move(read));
            loaded = std::move(rows);
        } catch (...) {
            // An unreadable list shows as none; the rows stay on disk for the next load.
            logDroppedError(LogCategory::store, "Could not read the stored to-dos");
            loaded.clear();
        }
    }
    table_.setTodos(AppStoreState::stableSorted(std::move(loaded), oldestFirst));
    TodoListBodies::regenerateTodoSummaries(*this);
    TodoListBodies::ensureTodoItemSummaries(*this);
    TodoListBodies::ensureTodoTriage(*this);
}

void TodoList::presentQuickTodo(std::optional<ProjectID> projectID) {
    state_.setQuickTodoProjectID(std::move(projectID));
    state_.setQuickTodoPresented(true);
}

std::optional<Todo> TodoList::todo(const TodoID& id) const {
    const Todo* found = findTodo(table_.todos(), id);
    if (!found) return std::nullopt;
    return *found;
}

std::vector<Todo> TodoList::openTodos() const {
    std::vector<Todo> open;
    for (const Todo& entry : table_.todos())
        if (entry.status == TodoStatus::open) open.push_back(entry);
    if (table_.triageSortEnabled())
        return AppStoreState::stableSorted(std::move(open), AppStoreState::triageOrder);
    return AppStoreState::stableSorted(std::move(open), oldestFirst);
}

std::vector<TodoGroup> TodoList::todoGroups() const {
    const std::vector<Todo> open = openTodos();
    if (open.empty()) return {};
    std::map<std::string, std::vector<Todo>> buckets;
    for (const Todo& entry : open)
        buckets[TodoListBodies::todoGroupKey(*this, entry)].push_back(entry);

    const std::map<std::string, std::string>& lines = table_.todoSummaries();
    auto summaryOf = [&lines](const std::string& key) {
        auto found = lines.find(key);
        return found == lines.end() ? std::string() : found->second;
    };
    std::vector<TodoGroup> groups;
    for (const Project& project : state_.projects()) {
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

asio::awaitable<std::optional<Todo>> TodoList::addTodo(std::string text, std::optional<ProjectID> projectID) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    std::string trimmed = text::trimmed(text);
    if (trimmed.empty()) co_return std::nullopt;
    Todo added;
    added.id = TodoID::generate();
    added.text = std::move(trimmed);
    added.projectID = std::move(projectID);
    added.status = TodoStatus::open;
    added.createdAt = state_.now()();
    added.updatedAt = state_.now()();

    const std::string failure = co_await saveTodoRow(state_, added);
    if (!failure.empty()) {
        state_.setLastError("Add to-do failed: " + failure);
        co_return std::nullopt;
    }
    TodoListBodies::upsertTodo(*this, added);
    TodoListBodies::summarizeTodoItem(*this, added.id);
    TodoListBodies::retriageOpenTodos(*this);
    co_return added;
}

asio::awaitable<void> TodoList::updateTodo(TodoID id, std::optional<std::string> text,
                                           std::optional<std::optional<ProjectID>> projectID) {
    std::optional<Todo> edited = todo(id);
    if (!edited) co_return;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    bool textChanged = false;
    if (text) {
        std::string trimmed = text::trimmed(*text);
        // A blank text is a slip, not a wish to move the to-do: nothing changes.
        if (trimmed.empty()) co_return;
        if (trimmed != edited->text) {
            edited->text = std::move(trimmed);
            edited->summary = std::nullopt;
            textChanged = true;
        }
    }
    if (projectID) edited->projectID = *projectID;
    edited->updatedAt = state_.now()();
    co_await persistTodo(std::move(*edited));
    if (!textChanged) co_return;
    TodoListBodies::summarizeTodoItem(*this, id);
    TodoListBodies::retriageOpenTodos(*this);
}

asio::awaitable<void> TodoList::moveTodo(TodoID id, std::optional<ProjectID> project) {
    std::optional<Todo> moved = todo(id);
    if (!moved || moved->projectID == project) co_return;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    moved->projectID = std::move(project);
    moved->updatedAt = state_.now()();
    co_await persistTodo(std::move(*moved));
}

asio::awaitable<void> TodoList::setTodoStatus(TodoID id, TodoStatus status) {
    std::optional<Todo> changed = todo(id);
    if (!changed) co_return;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const TodoStatus before = changed->status;
    changed->status = status;
    changed->updatedAt = state_.now()();
    co_await persistTodo(std::move(*changed));
    if (before == TodoStatus::open || status == TodoStatus::open) TodoListBodies::retriageOpenTodos(*this);
}

asio::awaitable<void> TodoList::deleteTodo(TodoID id) {
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const std::optional<Todo> deleted = todo(id);
    const bool wasOpen = deleted && deleted->status == TodoStatus::open;
    if (std::shared_ptr<SessionMetadataStore> db = state_.database()) {
        try {
            auto remove = [db, id] { db->deleteTodo(id); };
            co_await callOn(state_.blockingExecutor(), std::move(remove));
        } catch (...) {
            // The to-do leaves the list all the same; a row that survived comes back at the next load.
            logDroppedError(LogCategory::store, "Could not delete the stored to-do " + id.rawValue());
        }
    }
    std::vector<Todo> kept = table_.todos();
    std::erase_if(kept, [&](const Todo& entry) { return entry.id == id; });
    table_.setTodos(std::move(kept));
    TodoListBodies::regenerateTodoSummaries(*this);
    if (wasOpen) TodoListBodies::retriageOpenTodos(*this);
}

asio::awaitable<std::optional<SessionID>>
TodoList::dispatchTodo(TodoID id, Project in, std::optional<std::string> model, bool follow) {
    std::optional<Todo> dispatched = todo(id);
    if (!dispatched) co_return std::nullopt;
    const std::shared_ptr<AppStoreState> alive = state_.sharedState();
    const ProjectID project = in.id;
    app_store::CreateSessionOptions creation{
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
    std::optional<SessionID> chat =
        co_await chats_.createSessionReporting(std::move(in), std::move(creation), "New chat failed: ");
    if (!chat) co_return std::nullopt;
    // Without `follow` the chat shown stays the one the user has open.
    if (follow) state_.setOpenSessionID(*chat);

    dispatched->status = TodoStatus::dispatched;
    dispatched->projectID = project;
    dispatched->dispatchedSessionID = *chat;
    dispatched->updatedAt = state_.now()();
    co_await persistTodo(std::move(*dispatched));
    TodoListBodies::retriageOpenTodos(*this);
    co_return chat;
}

asio::awaitable<void> TodoList::persistTodo(Todo todo) {
    const std::string failure = co_await saveTodoRow(state_, todo);
    if (!failure.empty()) {
        state_.setLastError("Save to-do failed: " + failure);
        co_return;
    }
    TodoListBodies::upsertTodo(*this, std::move(todo));
}

void TodoListBodies::upsertTodo(TodoList& self, Todo todo) {
    std::vector<Todo> list = self.table_.todos();
    auto same =
        std::find_if(list.begin(), list.end(), [&](const Todo& entry) { return entry.id == todo.id; });
    if (same != list.end())
        *same = std::move(todo);
    else
        list.push_back(std::move(todo));
    self.table_.setTodos(AppStoreState::stableSorted(std::move(list), oldestFirst));
    regenerateTodoSummaries(self);
}

// ---------------------------------------------------------------------------------------------
// Triage reading and sorting

std::optional<TriageItem> TodoList::triageItem(const TodoID& id) const {
    const Todo* found = findTodo(table_.todos(), id);
    if (!found || !found->triageLevel) return std::nullopt;
    return TriageItem{.id = found->id,
                      .level = *found->triageLevel,
                      .rank = found->triageRank.value_or(0),
                      .reason = found->triageReason};
}

std::optional<TriageLevel> TodoList::triageLevel(const TodoID& id) const {
    const Todo* found = findTodo(table_.todos(), id);
    if (!found) return std::nullopt;
    return found->triageLevel;
}

void TodoList::enableTriageSort() {
    table_.setTriageSortEnabled(true);
}

void TodoList::clearTriageSort() {
    table_.setTriageSortEnabled(false);
}

void TodoList::toggleTriageSort() {
    table_.setTriageSortEnabled(!table_.triageSortEnabled());
}

// ---------------------------------------------------------------------------------------------
// Summaries and triage

std::string TodoListBodies::todoGroupKey(const TodoList& self, const Todo& todo) {
    if (todo.projectID && self.state_.projectsByID().contains(*todo.projectID))
        return todo.projectID->rawValue();
    return std::string();
}

std::int64_t TodoListBodies::groupSignature(const TodoGroup& group) {
    std::vector<std::string> texts;
    texts.reserve(group.todos.size());
    for (const Todo& entry : group.todos)
        texts.push_back(entry.text);
    std::sort(texts.begin(), texts.end());
    return static_cast<std::int64_t>(std::hash<std::string>{}(text::joined(texts, "\x01")));
}

void TodoListBodies::regenerateTodoSummaries(TodoList& self) {
    const std::vector<TodoGroup> groups = self.todoGroups();
    self.table_.setTodoSummaries(AppStoreState::keepingCurrentGroups(self.table_.todoSummaries(), groups));
    std::map<std::string, std::int64_t> signatures =
        AppStoreState::keepingCurrentGroups(self.table_.todoSummarySignatures(), groups);
    std::vector<std::pair<TodoGroup, std::int64_t>> asking;
    for (const TodoGroup& group : groups) {
        const std::int64_t signature = groupSignature(group);
        auto known = signatures.find(group.id);
        if (known != signatures.end() && known->second == signature) continue;
        signatures[group.id] = signature;
        asking.emplace_back(group, signature);
    }
    self.table_.setTodoSummarySignatures(std::move(signatures));

    std::shared_ptr<IntelligenceProviding> intelligence = self.state_.intelligence();
    std::weak_ptr<AppStoreState> weak = self.state_.weakState();
    for (auto& [group, signature] : asking) {
        std::vector<std::string> texts;
        for (const Todo& entry : group.todos)
            texts.push_back(entry.text);
        self.state_.startMainTask(
            [weak, self = &self, intelligence, key = group.id, signature, texts](TaskHandle) {
                return summarizeGroup(weak, self, intelligence, key, signature, texts);
            });
    }
}

asio::awaitable<void> TodoListBodies::summarizeGroup(std::weak_ptr<AppStoreState> weak, TodoList* self,
                                                     std::shared_ptr<IntelligenceProviding> intelligence,
                                                     std::string key, std::int64_t signature,
                                                     std::vector<std::string> texts) {
    std::string line = co_await intelligence->summarizeTodos(std::move(texts), key, std::nullopt);
    const std::shared_ptr<AppStoreState> alive = weak.lock();
    if (!alive) co_return;
    auto asked = self->table_.todoSummarySignatures().find(key);
    // The group's texts changed while this was asked: a newer request has its summary to write.
    if (asked == self->table_.todoSummarySignatures().end() || asked->second != signature) co_return;
    std::map<std::string, std::string> lines = self->table_.todoSummaries();
    lines[key] = std::move(line);
    self->table_.setTodoSummaries(std::move(lines));
}

void TodoListBodies::ensureTodoItemSummaries(TodoList& self) {
    std::vector<TodoID> untitled;
    for (const Todo& entry : self.table_.todos())
        if (entry.status == TodoStatus::open && !entry.summary) untitled.push_back(entry.id);
    for (const TodoID& id : untitled)
        summarizeTodoItem(self, id);
}

void TodoListBodies::summarizeTodoItem(TodoList& self, const TodoID& id) {
    const Todo* found = findTodo(self.table_.todos(), id);
    if (!found) return;
    std::shared_ptr<IntelligenceProviding> intelligence = self.state_.intelligence();
    std::weak_ptr<AppStoreState> weak = self.state_.weakState();
    self.state_.startMainTask([weak, self = &self, intelligence, id, text = found->text](TaskHandle) {
        return summarizeItem(weak, self, intelligence, id, text);
    });
}

asio::awaitable<void> TodoListBodies::summarizeItem(std::weak_ptr<AppStoreState> weak, TodoList* self,
                                                    std::shared_ptr<IntelligenceProviding> intelligence,
                                                    TodoID id, std::string text) {
    const std::string answer = text::trimmed(co_await intelligence->summarizeTodo(text, std::nullopt));
    // An empty title marks a to-do whose own text is its best one; being present, it is not
    // asked for again.
    std::string summary = answer;
    if (answer.empty() || text::lowercased(answer) == text::lowercased(text)) summary.clear();

    const std::shared_ptr<AppStoreState> alive = weak.lock();
    if (!alive) co_return;
    const Todo* current = findTodo(self->table_.todos(), id);
    if (!current || current->text != text || current->summary == summary) co_return;
    self->table_.modifyTodos([&](std::vector<Todo>& list) {
        for (Todo& entry : list)
            if (entry.id == id) {
                entry.summary = summary;
                break;
            }
    });
    co_await saveQuietly(*self, id);
}

void TodoListBodies::ensureTodoTriage(TodoList& self) {
    const std::vector<Todo>& list = self.table_.todos();
    const bool untriaged = std::any_of(list.begin(), list.end(), [](const Todo& entry) {
        return entry.status == TodoStatus::open && !entry.triageLevel;
    });
    if (untriaged) retriageOpenTodos(self);
}

void TodoListBodies::retriageOpenTodos(TodoList& self) {
    std::map<std::string, std::vector<Todo>> buckets;
    for (const Todo& entry : self.table_.todos())
        if (entry.status == TodoStatus::open) buckets[todoGroupKey(self, entry)].push_back(entry);
    if (buckets.empty()) return;

    std::shared_ptr<IntelligenceProviding> intelligence = self.state_.intelligence();
    std::weak_ptr<AppStoreState> weak = self.state_.weakState();
    for (auto& [key, bucket] : buckets) {
        std::vector<TriageInput> inputs;
        for (const Todo& entry : AppStoreState::stableSorted(std::move(bucket), oldestFirst))
            inputs.push_back(TriageInput{.id = entry.id, .text = entry.text});
        std::map<std::string, std::int64_t> tokens = self.table_.triageTokens();
        const std::int64_t token = tokens[key] + 1;
        tokens[key] = token;
        self.table_.setTriageTokens(std::move(tokens));
        self.table_.setOutstandingTriagePasses(self.table_.outstandingTriagePasses() + 1);
        self.table_.setTriaging(true);
        self.state_.startMainTask([weak, self = &self, intelligence, key, token, inputs](TaskHandle) {
            return triagePass(weak, self, intelligence, key, token, inputs);
        });
    }
}

void TodoListBodies::finishTriagePass(TodoList& self) {
    const std::int64_t left = std::max<std::int64_t>(self.table_.outstandingTriagePasses() - 1, 0);
    self.table_.setOutstandingTriagePasses(left);
    if (left == 0) self.table_.setTriaging(false);
}

asio::awaitable<void> TodoListBodies::triagePass(std::weak_ptr<AppStoreState> weak, TodoList* self,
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
    const std::shared_ptr<AppStoreState> alive = weak.lock();
    if (!alive) co_return;
    auto latest = self->table_.triageTokens().find(key);
    if (!answered || latest == self->table_.triageTokens().end() || latest->second != token) {
        finishTriagePass(*self);
        co_return;
    }

    std::map<TodoID, TriageItem> verdicts;
    for (TriageItem& item : items)
        verdicts.emplace(item.id, std::move(item));
    std::vector<TodoID> triaged;
    std::vector<Todo> list = self->table_.todos();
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
    self->table_.setTodos(std::move(list));
    finishTriagePass(*self);
    for (const TodoID& id : triaged)
        co_await saveQuietly(*self, id);
}

asio::awaitable<void> TodoListBodies::saveQuietly(TodoList& self, TodoID id) {
    // The list's copy, not the one the verdict was applied to: a to-do deleted or edited while
    // an earlier save ran is not written back as it was.
    std::optional<Todo> current = self.todo(id);
    if (!current) co_return;
    const std::string failure = co_await saveTodoRow(self.state_, std::move(*current));
    if (!failure.empty())
        logNotice(LogCategory::store, "Could not save the to-do " + id.rawValue() + ": " + failure);
}

} // namespace morvane
