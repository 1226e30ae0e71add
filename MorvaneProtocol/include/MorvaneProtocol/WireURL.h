#pragma once

// A URL as the sync records carry one: a map whose "relative" entry holds the URL text and, only
// for a URL relative to a base, whose "base" entry holds that base in the same form. A plain
// text string where a URL is expected fails decoding, and so does a text that is no valid URL.

#include <memory>
#include <string>
#include <string_view>

#include "MorvaneProtocol/CodingVocabulary.h"

namespace morvane {

struct WireURL {
    std::string relative;                // the whole URL when there is no base
    std::shared_ptr<const WireURL> base; // absent for an absolute URL

    WireURL() = default;
    explicit WireURL(std::string text) : relative(std::move(text)) {}

    // A URL reference as RFC 3986 writes one: not empty, printable ASCII only, none of the
    // characters it excludes, every "%" followed by two hexadecimal digits.
    static bool isValidText(std::string_view text);

    friend bool operator==(const WireURL& a, const WireURL& b) {
        if (a.relative != b.relative || bool(a.base) != bool(b.base)) return false;
        return !a.base || *a.base == *b.base;
    }
};

template <> struct CustomCoding<WireURL> {
    template <class V> static V encode(const Encoder<V>& encoder, const WireURL& url) {
        V obj = CodingFormat<V>::object();
        CodingFormat<V>::set(obj, "relative", CodingFormat<V>::text(url.relative));
        if (url.base) CodingFormat<V>::set(obj, "base", encode(encoder, *url.base));
        return obj;
    }
    template <class V> static WireURL decode(const Decoder<V>& decoder, const V& value) {
        using F = CodingFormat<V>;
        if (!F::isObject(value))
            throw CodingError(CodingError::Kind::typeMismatch,
                              std::string("Expected to decode Dictionary but found ") + F::typeName(value) +
                                  " instead.");
        WireURL url;
        const V* relative = F::member(value, "relative");
        try {
            if (!relative)
                throw CodingError(CodingError::Kind::keyNotFound,
                                  "No value associated with key \"relative\".");
            const std::string* text = F::readText(*relative);
            if (!text)
                throw CodingError(CodingError::Kind::typeMismatch,
                                  std::string("Expected to decode String but found ") +
                                      F::typeName(*relative) + " instead.");
            if (!WireURL::isValidText(*text))
                throw CodingError(CodingError::Kind::dataCorrupted, "Invalid URL string.");
            url.relative = *text;
        } catch (CodingError& e) {
            e.prependPath("relative");
            throw;
        }
        if (const V* base = F::member(value, "base"); base && !F::isNull(*base)) {
            try {
                url.base = std::make_shared<const WireURL>(decode(decoder, *base));
            } catch (CodingError& e) {
                e.prependPath("base");
                throw;
            }
        }
        return url;
    }
};

} // namespace morvane
