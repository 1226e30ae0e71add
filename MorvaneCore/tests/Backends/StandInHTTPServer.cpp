/*
 * Runs a small HTTP server on the loopback address, on one thread of its own, for tests that need
 * a real peer. Each connection is a coroutine that reads a request, records it, asks the test's
 * callback for a reply and writes it as JSON or as a chunked event stream. A reply can name a
 * hold, which parks the request until the test releases it and a second callback supplies the
 * final reply. Requests and holds are shared between the test and the server thread under one
 * mutex.
 */
#include "StandInHTTPServer.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace morvane::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as the first element of the result instead of being thrown, so a closed
// connection is an ordinary branch in the coroutines below.
constexpr auto noThrow = asio::as_tuple(asio::use_awaitable);

// Requests of a long conversation carry its whole history; the parser's own 1 MB default
// would cut a test off mid-turn.
constexpr std::uint64_t maxRequestBodyBytes = 64ull << 20;

std::string lowerCase(std::string_view text) {
    std::string out(text);
    // Goes through unsigned char because tolower is undefined for negative values, which a plain
    // char can hold.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

} // namespace

// Cuts text into pieces of at most size bytes without splitting a UTF-8 character that fits. For
// "aé" (3 bytes) and size 2, the cut at 2 would fall inside é, so it moves back to 1 and the
// pieces are "a" and "é". The size must be at least 1, or start would not advance.
std::vector<std::string> utf8Pieces(std::string_view text, std::size_t size) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = std::min(text.size(), start + size);
        // Bytes of the form 10xxxxxx continue a character. Stopping at start + 1 keeps every piece
        // non-empty, so a character longer than size is split rather than looping forever.
        while (end < text.size() && end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        out.emplace_back(text.substr(start, end - start));
        start = end;
    }
    // Empty text still gives one empty piece, so a caller has something to send.
    if (out.empty()) out.emplace_back();
    return out;
}

// The blank line at the end closes the record; answerRequest looks for it when it cuts a stream
// into chunks.
std::string eventRecord(std::string_view event, const JSONValue& data) {
    return "event: " + std::string(event) + "\ndata: " + data.canonicalString() + "\n\n";
}

// Names were lowered when the request was stored, so the argument must be lower case too. A
// missing header and an empty one both read as empty text.
std::string StandInRequest::header(std::string_view lowerCaseName) const {
    auto it = headers.find(std::string(lowerCaseName));
    return it == headers.end() ? std::string() : it->second;
}

// Searches from the back, so the newest message of that role wins. The pointer leads into this
// request's json and lives no longer than it. Null covers a body that isn't JSON, a missing
// messages array and a role that doesn't occur.
const JSONValue* StandInRequest::lastMessage(std::string_view role) const {
    if (!json) return nullptr;
    const JSONValue* messages = (*json)["messages"];
    if (!messages || !messages->arrayValue()) return nullptr;
    const auto& list = *messages->arrayValue();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const JSONValue* messageRole = (*it)["role"];
        if (messageRole && messageRole->stringValue() && *messageRole->stringValue() == role) return &*it;
    }
    return nullptr;
}

struct StandInHTTPServer::State {
    // Declared first so that it goes last: destroying it destroys the suspended connection
    // coroutines, whose sockets must not outlive it.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;
    // Both callbacks run on the server's thread with the mutex free, so they may call newHold, but
    // one that blocks stalls every connection.
    Answerer answer;
    HeldAnswerer answerHeld;

    // A hold can be released before any request reaches it; then released is already set and there
    // is no timer yet.
    struct Hold {
        bool released = false;
        bool waiting = false;
        // Only touched on the server's thread; cancelled by the release.
        std::shared_ptr<asio::steady_timer> timer;
    };

    mutable std::mutex mutex;
    std::vector<StandInRequest> requests;
    std::map<std::uint64_t, Hold> holds;
    // Starts at 1 because a hold of 0 in a reply means that it isn't held.
    std::uint64_t nextHold = 1;

    void keep(StandInRequest request) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
    }

    // Waits (on the server's thread) until the hold is released.
    static asio::awaitable<void> awaitRelease(State* self, std::uint64_t hold);
    static asio::awaitable<void> acceptConnections(State* self);
    static asio::awaitable<void> serve(State* self, tcp::socket socket);
    static asio::awaitable<bool> writeJSON(tcp::socket& socket, unsigned version, bool keepAlive,
                                           const StandInReply& reply);
    static asio::awaitable<bool> answerRequest(State* self, tcp::socket& socket,
                                               const StandInRequest& request, unsigned version,
                                               bool keepAlive);
};

asio::awaitable<void> StandInHTTPServer::State::awaitRelease(State* self, std::uint64_t hold) {
    auto timer = std::make_shared<asio::steady_timer>(self->io, asio::steady_timer::time_point::max());
    {
        // The lock ends with this block. Holding it across the wait would keep release from ever
        // setting the flag.
        std::lock_guard lock(self->mutex);
        Hold& held = self->holds[hold];
        held.waiting = true;
        held.timer = timer;
    }
    // The release cancels the timer (posted to this thread, so never before the wait began);
    // it never expires on its own.
    for (;;) {
        {
            std::lock_guard lock(self->mutex);
            Hold& held = self->holds[hold];
            // The flag decides, not the timer: a release that came before the wait is seen here on
            // the first pass, and a wake-up without a release just waits again.
            if (held.released) {
                held.waiting = false;
                co_return;
            }
        }
        auto [error] = co_await timer->async_wait(noThrow);
        (void)error;
    }
}

asio::awaitable<void> StandInHTTPServer::State::acceptConnections(State* self) {
    for (;;) {
        auto [error, socket] = co_await self->acceptor.async_accept(noThrow);
        if (error) {
            // An aborted accept or a closed acceptor ends the loop; after another error the server
            // goes on to the next connection.
            if (error == asio::error::operation_aborted || !self->acceptor.is_open()) co_return;
            continue;
        }
        // Each connection gets its own coroutine, so one parked on a hold doesn't keep others from
        // being served.
        asio::co_spawn(self->io, serve(self, std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> StandInHTTPServer::State::serve(State* self, tcp::socket socket) {
    // Lives across the loop because a read may take in bytes of the next request, which the next
    // round needs.
    boost::beast::flat_buffer buffer;
    for (;;) {
        // A parser handles a single message, so each round needs a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(maxRequestBodyBytes);
        parser.header_limit(1 << 16);
        auto [error, bytes] = co_await http::async_read(socket, buffer, parser, noThrow);
        (void)bytes;
        if (error) co_return; // the peer closed the connection, or sent something unreadable
        auto message = parser.release();

        StandInRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        // Without a query find returns npos and the whole target is the path; "/a?b=1" gives "/a".
        request.path = request.target.substr(0, request.target.find('?'));
        for (const auto& field : message)
            request.headers[lowerCase(field.name_string())] = std::string(field.value());
        request.body = std::move(message.body());
        if (!request.body.empty()) {
            // A body that isn't JSON leaves json empty and is still recorded and answered, with
            // its raw text in body.
            try {
                request.json = JSONValue::parse(request.body);
            } catch (const JSONError&) {
            }
        }
        // Recorded before it is answered, so a test can see a request that is still parked on a
        // hold.
        self->keep(request);

        const bool keepAlive = message.keep_alive();
        const bool wrote = co_await answerRequest(self, socket, request, message.version(), keepAlive);
        if (!wrote || !keepAlive) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<bool> StandInHTTPServer::State::writeJSON(tcp::socket& socket, unsigned version,
                                                          bool keepAlive, const StandInReply& reply) {
    http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
    response.set(http::field::content_type, "application/json");
    // Set after the content type, so a reply's own headers can replace it.
    for (const auto& [name, value] : reply.headers)
        response.set(name, value);
    response.keep_alive(keepAlive);
    response.body() = reply.body.canonicalString();
    // Works out the length header from the body, so it must come after the body is set.
    response.prepare_payload();
    auto [error, bytes] = co_await http::async_write(socket, response, noThrow);
    (void)bytes;
    co_return !error;
}

asio::awaitable<bool> StandInHTTPServer::State::answerRequest(State* self, tcp::socket& socket,
                                                              const StandInRequest& request, unsigned version,
                                                              bool keepAlive) {
    // Built outside the coroutine: g++ 12 cannot keep the braced lists of a JSON literal in
    // a coroutine frame.
    StandInReply reply = self->answer(request);
    if (const std::uint64_t hold = reply.hold) {
        co_await awaitRelease(self, hold);
        // The second reply replaces the first one whole, status and headers included; a hold named
        // in it is not looked at.
        reply = self->answerHeld(request, hold);
    }
    if (!reply.eventStream) co_return co_await writeJSON(socket, version, keepAlive, reply);

    http::response<http::empty_body> head{static_cast<http::status>(reply.status), version};
    head.set(http::field::content_type, "text/event-stream; charset=utf-8");
    head.set(http::field::cache_control, "no-cache");
    for (const auto& [name, value] : reply.headers)
        head.set(name, value);
    head.keep_alive(keepAlive);
    // The head goes out alone and the body follows as hand-made chunks, so the client must be told
    // to expect chunked encoding.
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    auto [headError, headBytes] = co_await http::async_write_header(socket, serializer, noThrow);
    (void)headBytes;
    if (headError) co_return false;

    const std::string& body = *reply.eventStream;
    // Sends one chunk per event record. "data: 1\n\ndata: 2\n\n" is cut at 9 and 18, and a tail
    // without a blank line goes out as it is. The chunks point into the reply, which stays alive
    // in this coroutine's frame.
    for (std::size_t start = 0; start < body.size();) {
        const std::size_t blank = body.find("\n\n", start);
        const std::size_t end = blank == std::string::npos ? body.size() : blank + 2;
        // Named, not a temporary: g++ 12 cannot copy the chunk's header array into the frame.
        const auto chunk = http::make_chunk(asio::buffer(body.data() + start, end - start));
        auto [error, bytes] = co_await asio::async_write(socket, chunk, noThrow);
        (void)bytes;
        if (error) co_return false;
        start = end;
    }
    // The zero-length chunk marks the end of the body; an empty stream sends only this one.
    const auto last = http::make_chunk_last();
    auto [lastError, lastBytes] = co_await asio::async_write(socket, last, noThrow);
    (void)lastBytes;
    co_return !lastError;
}

StandInHTTPServer::StandInHTTPServer(Answerer answer, HeldAnswerer answerHeld)
    : state_(std::make_shared<State>()) {
    state_->answer = std::move(answer);
    state_->answerHeld = std::move(answerHeld);
    // Port 0 lets the system pick a free port, which is read back after the bind, so servers can
    // run side by side.
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    state_->acceptor.open(loopback.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(loopback);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    // The callbacks, the port and this first coroutine are in place before the thread starts. The
    // pending accept also gives run something to wait for; without it run would return at once.
    asio::co_spawn(state_->io, State::acceptConnections(state_.get()), asio::detached);
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

StandInHTTPServer::~StandInHTTPServer() {
    // Stopping makes run return even with connections open or requests parked. The join must
    // follow before the state can go, since the thread uses a plain pointer to it.
    state_->io.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t StandInHTTPServer::port() const {
    return state_->port;
}

std::uint64_t StandInHTTPServer::newHold() {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t hold = state_->nextHold++;
    // Creates the entry now, because release ignores numbers it doesn't know; this way a release
    // that comes ahead of the request is remembered.
    state_->holds[hold];
    return hold;
}

// True only while a request is parked, so a test can poll it to learn that its request has
// arrived. An unknown number gives false.
bool StandInHTTPServer::waitingAt(std::uint64_t hold) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->holds.find(hold);
    return it != state_->holds.end() && it->second.waiting;
}

void StandInHTTPServer::release(std::uint64_t hold) {
    std::shared_ptr<asio::steady_timer> timer;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->holds.find(hold);
        // A second release, or one for an unknown hold, does nothing.
        if (it == state_->holds.end() || it->second.released) return;
        it->second.released = true;
        timer = it->second.timer;
    }
    // A timer must not be used from two threads at once, so the cancel runs on the server's
    // thread. With no timer, no request has reached the hold and the flag alone is enough.
    if (timer) asio::post(state_->io, [timer] { timer->cancel(); });
}

std::vector<StandInRequest> StandInHTTPServer::requests() const {
    // Returns a copy made under the lock, so the caller can walk it while the server records more.
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

} // namespace morvane::testing
