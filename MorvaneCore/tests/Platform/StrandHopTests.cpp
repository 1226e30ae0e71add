#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "MorvaneCore/Platform/StrandHop.h"

namespace morvane {
namespace {

namespace asio = boost::asio;

// The confinement check of actors that keep their strand type-erased rests on this answer.
TEST(StrandHopHeldStrand, AnswersWhetherTheCallerRunsOnTheHeldStrand) {
    asio::io_context context;
    const asio::any_io_executor plain = context.get_executor(); // not a strand at all
    // Made as every actor makes its own: from the type-erased executor it was given.
    const asio::any_io_executor strand = asio::make_strand(plain);
    const asio::any_io_executor otherStrand = asio::make_strand(plain);

    EXPECT_FALSE(HeldStrand{strand}.running_in_this_thread()); // not running anything yet
    bool onOwn = false, onOther = true, onPlain = true;
    asio::post(strand, [&] {
        onOwn = HeldStrand{strand}.running_in_this_thread();
        onOther = HeldStrand{otherStrand}.running_in_this_thread();
        onPlain = HeldStrand{plain}.running_in_this_thread();
    });
    context.run();
    EXPECT_TRUE(onOwn);
    EXPECT_FALSE(onOther);
    EXPECT_FALSE(onPlain);
}

} // namespace
} // namespace morvane
