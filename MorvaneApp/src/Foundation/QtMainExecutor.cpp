#include "Foundation/QtMainExecutor.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace morvane {

namespace asio = boost::asio;

namespace {

// The Asio face of the Qt loop. Like an io_context's executor it may block by default: work
// executed on the main thread runs at once, and only a post (which requires never-blocking) is
// queued. Asio relies on that, since its dispatch does not ask for possibly-blocking but takes
// the executor's default: the cancellation handler of a coroutine started with a cancellation
// slot dispatches its emit holding only a reference to its own signal, which is gone once the
// coroutine ended, so a queued emit could outlive it.
//
// It holds the main executor weakly: work that Qt discards unrun (the loop's object is gone)
// destroys coroutines, which hand their frames back here, and by then the executor may be gone
// too; such work is dropped.
class QtAsioExecutor {
public:
    QtAsioExecutor(std::weak_ptr<MainExecutor> main, std::shared_ptr<asio::execution_context> context,
                   bool inlineOnMain) noexcept
        : main_(std::move(main)), context_(std::move(context)), inlineOnMain_(inlineOnMain) {}

    asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
    asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
        return inlineOnMain_ ? asio::execution::blocking_t(asio::execution::blocking.possibly)
                             : asio::execution::blocking_t(asio::execution::blocking.never);
    }
    QtAsioExecutor require(asio::execution::blocking_t::never_t) const noexcept {
        return {main_, context_, false};
    }
    QtAsioExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
        return {main_, context_, true};
    }

    template <class Function> void execute(Function&& f) const {
        std::shared_ptr<MainExecutor> main = main_.lock();
        if (!main) return;
        if (inlineOnMain_ && main->isCurrent()) {
            std::decay_t<Function> work(std::forward<Function>(f));
            std::move(work)();
            return;
        }
        // The main executor takes copyable work; Asio's handlers are move-only.
        auto work = std::make_shared<std::decay_t<Function>>(std::forward<Function>(f));
        main->post([work] { std::move (*work)(); });
    }

    friend bool operator==(const QtAsioExecutor& a, const QtAsioExecutor& b) noexcept {
        return a.context_ == b.context_ && a.inlineOnMain_ == b.inlineOnMain_;
    }
    friend bool operator!=(const QtAsioExecutor& a, const QtAsioExecutor& b) noexcept { return !(a == b); }

private:
    std::weak_ptr<MainExecutor> main_;
    std::shared_ptr<asio::execution_context> context_;
    bool inlineOnMain_;
};

static_assert(asio::execution::is_executor<QtAsioExecutor>::value);

class QtMainExecutor final : public MainExecutor, public std::enable_shared_from_this<QtMainExecutor> {
public:
    explicit QtMainExecutor(QObject* context) : context_(context), thread_(context->thread()) {}

    void post(std::function<void()> work) override {
        QObject* context = context_.data();
        if (!context) return;
        QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
    }

    bool isCurrent() const override { return QThread::currentThread() == thread_; }

    asio::any_io_executor asioExecutor() override {
        return asio::any_io_executor(QtAsioExecutor(weak_from_this(), asioContext_, true));
    }

private:
    QPointer<QObject> context_;
    QThread* thread_;
    std::shared_ptr<asio::execution_context> asioContext_ = std::make_shared<asio::execution_context>();
};

} // namespace

std::shared_ptr<MainExecutor> makeQtMainExecutor(QObject* context) {
    return std::make_shared<QtMainExecutor>(context);
}

} // namespace morvane
