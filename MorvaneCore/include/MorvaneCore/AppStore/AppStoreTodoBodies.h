#pragma once

// How the store saves one to-do, for its to-do operations (edit, move, status, dispatch): the
// row goes to the metadata store first, and only a saved to-do shows in `todos`. And the
// background work that follows a change of the list: a summary line per group, a short title
// per open to-do and a triage verdict per open to-do, each asked of `intelligence` in a task of
// its own whose answer is kept only while what it was asked for still stands.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "MorvaneCore/AppStore/AppStore.h"

namespace morvane {

struct AppStoreTodoBodies {
    // Main thread; `store` outlives the call. Saves `todo`, then upserts it; a failed save sets
    // `lastError` to "Save to-do failed: " and the error, and leaves `todos` as it was.
    static boost::asio::awaitable<void> persistTodo(AppStore& store, Todo todo);
    // Main thread. Replaces the first entry of `todos` with the same id, or appends `todo`; then
    // sorts the list by creation, oldest first, ties in their previous order, and brings the
    // group summaries up to date.
    static void upsertTodo(AppStore& store, Todo todo);

    // The key a to-do is grouped, summarised and triaged under: its project's identifier when
    // the store knows that project, else "" (no project).
    static std::string todoGroupKey(const AppStore& store, const Todo& todo);
    // The texts of a group sorted, joined by U+0001 and hashed: equal for the same texts in any
    // order, within one run.
    static std::int64_t groupSignature(const TodoGroup& group);

    // Main thread. Drops the summaries of groups that are gone and asks anew for each group
    // whose texts changed since its summary was asked for.
    static void regenerateTodoSummaries(AppStore& store);
    // Main thread. Asks for the title of every open to-do that has none.
    static void ensureTodoItemSummaries(AppStore& store);
    // Main thread. One set of triage passes when some open to-do was never triaged.
    static void ensureTodoTriage(AppStore& store);
    // Main thread. Asks for the to-do's title; the answer is kept while its text stays.
    static void summarizeTodoItem(AppStore& store, const TodoID& id);
    // Main thread. One triage pass per group of open to-dos; an earlier pass of a group that
    // has not answered yet is superseded.
    static void retriageOpenTodos(AppStore& store);
    static void finishTriagePass(AppStore& store);

    // The tasks' bodies; each holds the store weakly.
    static boost::asio::awaitable<void> summarizeGroup(std::weak_ptr<AppStore> weak,
                                                       std::shared_ptr<IntelligenceProviding> intelligence,
                                                       std::string key, std::int64_t signature,
                                                       std::vector<std::string> texts);
    static boost::asio::awaitable<void> summarizeItem(std::weak_ptr<AppStore> weak,
                                                      std::shared_ptr<IntelligenceProviding> intelligence,
                                                      TodoID id, std::string text);
    static boost::asio::awaitable<void> triagePass(std::weak_ptr<AppStore> weak,
                                                   std::shared_ptr<IntelligenceProviding> intelligence,
                                                   std::string key, std::int64_t token,
                                                   std::vector<TriageInput> inputs);
    // Saves the to-do as `todos` holds it now, ignoring a failure; one gone from the list is not
    // written back.
    static boost::asio::awaitable<void> saveQuietly(std::shared_ptr<AppStore> store, TodoID id);
};

} // namespace morvane
