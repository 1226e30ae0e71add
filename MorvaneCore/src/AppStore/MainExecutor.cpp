#include "MorvaneCore/AppStore/State/MainExecutor.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace morvane {
namespace asio = boost::asio;
namespace {

// An Asio executor whose `execute` is the main executor's `post`. It is always non-blocking:
// posting in order is the only thing the main thread promises, so work never runs inline in
// the caller, not even on the main thread.
class MainThreadAsioExecutor {
public:
    MainThreadAsioExecutor(MainExecutor* main, asio::execution_context* context) noexcept
        : main_(main), context_(context) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    MainThreadAsioExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class Function> void execute(Function&& f) const {
        // The main executor takes copyable work; Asio's handlers are move-only.
        auto work = std::make_shared<std::decay_t<Function>>(std::forward<Function>(f));
        main_->post([work] { std::move (*work)(); });
    }

    friend bool operator==(const MainThreadAsioExecutor& a, const MainThreadAsioExecutor& b) noexcept {
        return a.main_ == b.main_;
    }
    friend bool operator!=(const MainThreadAsioExecutor& a, const MainThreadAsioExecutor& b) noexcept {
        return !(a == b);
    }

private:
    MainExecutor* main_;
    asio::execution_context* context_;
};

static_assert(asio::execution::is_executor<MainThreadAsioExecutor>::value);

} // namespace

MainExecutor::~MainExecutor() = default;

asio::any_io_executor MainExecutor::asioExecutor() {
    if (!adapterContext_) adapterContext_ = std::make_shared<asio::execution_context>();
    return asio::any_io_executor(MainThreadAsioExecutor(this, adapterContext_.get()));
}

void requireMainThread([[maybe_unused]] const MainExecutor& executor,
                       [[maybe_unused]] std::string_view what) {
#ifndef MORVANE_NO_MAIN_THREAD_CHECKS
    if (executor.isCurrent()) return;
    std::fprintf(stderr, "main-thread confinement violated: %.*s touched off the main thread\n",
                 static_cast<int>(what.size()), what.data());
    std::abort();
#endif
}

} // namespace morvane
