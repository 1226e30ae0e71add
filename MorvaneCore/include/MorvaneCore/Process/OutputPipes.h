#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "MorvaneCore/Platform/UniqueFd.h"
#include "MorvaneCore/Process/LineStream.h"

namespace morvane {

// The readers of a process's stdout and stderr pipes, on one strand. A stream is read no
// further ahead of its consumer than its cap (past it the writer waits in its write, nothing
// lost); a consumer that cancels a stream closes that pipe, so the writer's next write fails.
// Once the process has ended, output is awaited a short while longer (`drainAfterExit`): then
// what the pipes hold is taken and the readers stop, so a process it left behind holding them
// open cannot keep the streams open.
class OutputPipes {
public:
    // Where one stream's reader hands what it reads.
    class Sink {
    public:
        virtual ~Sink() = default;
        // A chunk read from the pipe; `afterCutOff` for what was taken once the wait after
        // the exit was over.
        virtual void chunk(std::string_view bytes, bool afterCutOff) = 0;
        // The reader is done: `eof`, `operation_aborted` (the stream's consumer or `cancel`
        // ended it), or the error of a failed read.
        virtual void end(boost::system::error_code ec) = 0;
    };

    struct Stream {
        LineStream& lines;
        Sink& sink;
    };

    OutputPipes(boost::asio::strand<boost::asio::any_io_executor> strand, Stream out, Stream err);

    // Starts both readers on the strand. `owner` holds this object and the sinks, and is kept
    // alive by the readers until they end.
    void start(std::shared_ptr<void> owner, UniqueFd stdoutRead, UniqueFd stderrRead);

    // On the strand, once the process has ended: waits for the readers to end, at most the
    // drain time, then makes them take what the pipes hold and stop.
    static constexpr std::uint64_t defaultDrainAfterExitNanos = 300'000'000;
    boost::asio::awaitable<void> drainAfterExit(std::uint64_t nanos = defaultDrainAfterExitNanos);

    // On the strand: stops both readers' pending reads.
    void cancel();

private:
    struct Reader {
        Stream stream;
        std::optional<boost::asio::posix::stream_descriptor> pipe;
    };
    static boost::asio::awaitable<void> read(std::shared_ptr<void> owner, OutputPipes* self, Reader* reader);
    static boost::asio::awaitable<void> takeWhatIsLeft(Reader& reader, char* buffer);
    void stopOnTermination(const std::shared_ptr<void>& owner, Reader& reader);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    // Touched only on the strand. Readers still running; the wait after the exit for them to
    // end; set once that wait is over, when the readers take what the pipes hold and stop.
    Reader readers_[2];
    int openReaders_ = 2;
    boost::asio::steady_timer* drainWait_ = nullptr;
    bool cutOff_ = false;
};

} // namespace morvane
