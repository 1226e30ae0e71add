// The user's to-dos as the store holds them: read whole from the metadata store, and saved one
// at a time before the in-memory list shows the change.

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "AppStoreWork.h"
#include "MorvaneCore/AppStore/AppStore.h"
#include "MorvaneCore/AppStore/AppStoreTodoBodies.h"
#include "MorvaneCore/Platform/ErrorDescription.h"
#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Store/SessionMetadataStore.h"

namespace morvane {

namespace asio = boost::asio;
using app_store_work::onBlocking;

namespace {

bool oldestFirst(const Todo& a, const Todo& b) {
    return AppStore::createdOldestFirst(a, b);
}

} // namespace

asio::awaitable<void> AppStore::loadTodos() {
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
    setTodos(stableSorted(std::move(loaded), oldestFirst));
}

asio::awaitable<void> AppStoreTodoBodies::persistTodo(AppStore& store, Todo todo) {
    std::shared_ptr<SessionMetadataStore> db = store.database();
    std::string failure;
    if (!db) {
        failure = "no metadata store";
    } else {
        try {
            auto save = [db, todo] { db->saveTodo(todo); };
            co_await onBlocking(store.blockingExecutor(), std::move(save));
        } catch (...) {
            failure = describe(std::current_exception());
        }
    }
    if (!failure.empty()) {
        store.setLastError("Save to-do failed: " + failure);
        co_return;
    }
    upsertTodo(store, std::move(todo));
}

void AppStoreTodoBodies::upsertTodo(AppStore& store, Todo todo) {
    std::vector<Todo> list = store.todos();
    auto same =
        std::find_if(list.begin(), list.end(), [&](const Todo& entry) { return entry.id == todo.id; });
    if (same != list.end())
        *same = std::move(todo);
    else
        list.push_back(std::move(todo));
    store.setTodos(AppStore::stableSorted(std::move(list), oldestFirst));
}

} // namespace morvane
