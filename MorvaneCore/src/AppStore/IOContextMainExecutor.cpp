/*
 * Lets an asio io_context serve as the main executor: posted work is queued, not run inside the
 * call, and runs on a thread that is running the context.
 */
#include "MorvaneCore/AppStore/IOContextMainExecutor.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace morvane {
namespace {

class IOContextMainExecutor final : public MainExecutor {
public:
    explicit IOContextMainExecutor(boost::asio::io_context& context) : context_(context) {}
    void post(std::function<void()> work) override { boost::asio::post(context_, std::move(work)); }
    bool isCurrent() const override { return context_.get_executor().running_in_this_thread(); }
    boost::asio::any_io_executor asioExecutor() override { return context_.get_executor(); }

private:
    // Not owned: the context must outlive the executor and those who share it.
    boost::asio::io_context& context_;
};

} // namespace

std::shared_ptr<MainExecutor> makeIOContextMainExecutor(boost::asio::io_context& context) {
    return std::make_shared<IOContextMainExecutor>(context);
}

} // namespace morvane
