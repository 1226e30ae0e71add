/*
 * Plays both outside parties of a sign-in, the browser and the vendor, around a real broker. The
 * broker's request to open a page is only recorded; followRedirect() takes the redirect address
 * and state out of that page's query, and browse() sends the request to the loopback listener. The
 * code exchange that follows is answered by vendor() according to the scripted status. These
 * pieces meet in one shared State. followRedirect() needs a page opened before it and only starts
 * the request, so the executor must run before redirectAnswered() can turn true.
 */
#include "AppStoreClaudeSignInSupport.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "MorvaneCore/Credentials/ClaudeCredentialBroker.h"
#include "MorvaneCore/Credentials/ClaudeLoginKeychain.h"
#include "MorvaneCore/Credentials/ClaudeOAuth.h"
#include "MorvaneCore/Credentials/FileKeychain.h"
#include "MorvaneCore/Credentials/KeychainOwnedAccess.h"
#include "MorvaneCore/Net/HTTPSClient.h"

namespace morvane::testing {

namespace asio = boost::asio;

namespace {

// The value of query item `name` of `url`, percent-decoded.
std::string queryItem(const std::string& url, const std::string& name) {
    const auto query = url.find('?');
    if (query == std::string::npos) return {};
    std::size_t at = query + 1;
    while (at < url.size()) {
        auto end = url.find('&', at);
        // The last item has no "&" after it. Its end becomes the url's length, and the next start
        // lies past it, which ends the loop.
        if (end == std::string::npos) end = url.size();
        const std::string item = url.substr(at, end - at);
        // Comparing with the "=" included keeps "state" from matching an item such as
        // "statement=1".
        if (item.starts_with(name + "=")) {
            std::string raw = item.substr(name.size() + 1), out;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // Two characters must follow the percent sign; a cut-off "%2" at the end is copied
                // as it stands.
                if (raw[i] == '%' && i + 2 < raw.size()) {
                    out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                    // Together with the loop's own step this passes over all three characters of
                    // the escape.
                    i += 2;
                } else {
                    out += raw[i] == '+' ? ' ' : raw[i];
                }
            }
            return out;
        }
        at = end + 1;
    }
    return {};
}

} // namespace

// The mutex guards the scripted status, the counter, the opened pages and the answered flag. The
// executor and the file store are set once in the constructor and read without it.
struct ClaudeSignInRig::State {
    asio::any_io_executor executor;
    std::shared_ptr<FileKeychain> files;
    mutable std::mutex mutex;
    int tokenStatus = 200;
    int tokenRequests = 0;
    std::vector<std::string> opened;
    bool answered = false;
};

namespace {

// Ignores the request's content, so the answer depends on the scripted status alone, and each call
// is counted whatever it asks for.
asio::awaitable<HTTPClientResponse> vendor(std::shared_ptr<ClaudeSignInRig::State> state, HTTPClientRequest) {
    int status = 0;
    {
        std::lock_guard lock(state->mutex);
        ++state->tokenRequests;
        status = state->tokenStatus;
    }
    HTTPClientResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    // Only 200 brings tokens. Any other status, 400 and 500 alike, carries the same invalid_grant
    // body.
    response.body = status == 200
                        ? R"({"token_type":"Bearer","access_token":"A1","refresh_token":"R1",)"
                          R"("expires_in":3600,"scope":"org:create_api_key user:profile user:inference"})"
                        : R"({"error":"invalid_grant","error_description":"code expired"})";
    co_return response;
}

// The parameters are taken by value because the coroutine runs on after followRedirect() has
// returned.
asio::awaitable<void> browse(std::shared_ptr<ClaudeSignInRig::State> state, std::uint16_t port,
                             std::string target) {
    asio::ip::tcp::socket socket(state->executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    // "Connection: close" asks the listener to close after its reply, which is what lets the read
    // below finish.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    asio::streambuf page;
    // The read goes on until the stream ends, and asio reports that end as an error. Redirecting
    // it here keeps the normal end of the page from being thrown.
    boost::system::error_code ended;
    co_await asio::async_read(socket, page, asio::redirect_error(asio::use_awaitable, ended));
    std::lock_guard lock(state->mutex);
    // A failed connect or write throws before this point and leaves the flag false. Nothing sets
    // it back, so it speaks for the first answered redirect only.
    state->answered = true;
}

} // namespace

ClaudeSignInRig::ClaudeSignInRig(asio::any_io_executor executor, ProcessHost& processHost,
                                 std::filesystem::path secretsFolder)
    : state_(std::make_shared<State>()) {
    state_->executor = executor;
    state_->files = std::make_shared<FileKeychain>(std::move(secretsFolder));
    auto keychain = std::make_shared<KeychainOwnedAccess>(nullptr, state_->files);
    const ClaudeOAuth::Clock now = [] { return std::chrono::system_clock::now(); };
    auto logins = std::make_shared<ClaudeLoginKeychain>(keychain, now, false);
    // broker() hands out shared ownership, so the broker can outlive the rig; its callbacks hold
    // the state weakly and do not keep it alive.
    std::weak_ptr<State> weak = state_;
    // Requests go to vendor() and not to the network, so nothing has to listen at this origin.
    ClaudeOAuth oauth([weak](HTTPClientRequest request) { return vendor(weak.lock(), std::move(request)); },
                      now, ClaudeOAuth::Configuration::onOrigin("http://127.0.0.1:9"));
    ClaudeCredentialBroker::Options options;
    options.openURL = [weak](std::string url, ClaudeCredentialBroker::PageReport) {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->opened.push_back(std::move(url));
        }
    };
    options.now = now;
    broker_ = ClaudeCredentialBroker::create(executor, std::move(oauth), std::move(logins), processHost,
                                             std::move(options));
}

ClaudeSignInRig::~ClaudeSignInRig() = default;

// Read when the exchange arrives, so set it before the redirect is followed.
void ClaudeSignInRig::setTokenStatus(int status) {
    std::lock_guard lock(state_->mutex);
    state_->tokenStatus = status;
}

std::vector<std::string> ClaudeSignInRig::openedURLs() const {
    std::lock_guard lock(state_->mutex);
    return state_->opened;
}

int ClaudeSignInRig::tokenRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->tokenRequests;
}

void ClaudeSignInRig::followRedirect(std::optional<std::string> state) {
    const std::vector<std::string> opened = openedURLs();
    if (opened.empty()) throw std::logic_error("the broker opened no page");
    const std::string redirect = queryItem(opened.back(), "redirect_uri");
    const std::string prefix = "http://localhost:";
    if (!redirect.starts_with(prefix)) throw std::logic_error("not a loopback redirect: " + redirect);
    const auto slash = redirect.find('/', prefix.size());
    const auto port =
        static_cast<std::uint16_t>(std::stoi(redirect.substr(prefix.size(), slash - prefix.size())));
    // Passing a state of its own lets a test send one that does not match the page.
    const std::string target =
        redirect.substr(slash) + "?code=c1&state=" + state.value_or(queryItem(opened.back(), "state"));
    // Detached, so an exception in the request is dropped and shows only as a redirect that was
    // never answered.
    asio::co_spawn(state_->executor, browse(state_, port, target), asio::detached);
}

bool ClaudeSignInRig::redirectAnswered() const {
    std::lock_guard lock(state_->mutex);
    return state_->answered;
}

std::optional<std::string> ClaudeSignInRig::storedLogin() const {
    // Reads the file store directly under the identity for owned logins, so it shows what was
    // really saved and not what the broker holds in memory.
    const auto data = state_->files->copy(ClaudeLoginKeychain::ownedIdentity());
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
}

} // namespace morvane::testing
