#pragma once

// What the certificate and PKCS #12 tests share: files for the real peers (openssl, python3 with
// cryptography) and an independent reading of a certificate by python's cryptography package.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "MDMTestSupport.h"
#include "MorvaneProtocol/JSONValue.h"

namespace morvane::testing {

inline std::filesystem::path mdmCryptoWrite(const std::filesystem::path& dir, const std::string& name,
                                            const std::vector<std::uint8_t>& bytes) {
    mdmTestWriteFile(dir / name, mdmText(bytes));
    return dir / name;
}

inline std::filesystem::path mdmCryptoWrite(const std::filesystem::path& dir, const std::string& name,
                                            const std::string& text) {
    mdmTestWriteFile(dir / name, text);
    return dir / name;
}

inline std::string mdmCryptoHex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

// The certificate as python's cryptography package reads it: every extension (OID, critical,
// value DER), the key identifier computed from the key, SANs, name constraints, validity, serial.
inline const char* mdmCryptoDescribeScript = R"PY(
import json, sys
from datetime import timezone
from cryptography import x509
from cryptography.x509.oid import ExtensionOID
from cryptography.hazmat.primitives import hashes

cert = x509.load_der_x509_certificate(open(sys.argv[1], "rb").read())
def names(general):
    out = []
    for n in general:
        if isinstance(n, x509.DNSName): out.append("DNS:" + n.value)
        elif isinstance(n, x509.IPAddress): out.append("IP:" + str(n.value))
        else: out.append("other:" + repr(n))
    return out
# The "_utc" forms came with cryptography 42; older ones (Debian 12 has 38) give the same moment
# without its zone, which timestamp() would take for local time.
def validity(name):
    moment = getattr(cert, name + "_utc", None)
    return moment if moment is not None else getattr(cert, name).replace(tzinfo=timezone.utc)
summary = {
    "version": cert.version.name,
    "serial": format(cert.serial_number, "x"),
    "subject": cert.subject.rfc4514_string(),
    "issuer": cert.issuer.rfc4514_string(),
    "subjectOIDs": [rdn._attributes[0].oid.dotted_string for rdn in cert.subject.rdns],
    "rdnSizes": [len(rdn) for rdn in cert.subject.rdns],
    "notBefore": int(validity("not_valid_before").timestamp()),
    "notAfter": int(validity("not_valid_after").timestamp()),
    "signature": cert.signature_algorithm_oid.dotted_string,
    "keyBits": cert.public_key().key_size,
    "exponent": cert.public_key().public_numbers().e,
    "keyIdFromKey": x509.SubjectKeyIdentifier.from_public_key(cert.public_key()).digest.hex(),
    "extensions": [{"oid": e.oid.dotted_string, "critical": e.critical, "der": e.value.public_bytes().hex()}
                   for e in cert.extensions],
}
for e in cert.extensions:
    if e.oid == ExtensionOID.SUBJECT_ALTERNATIVE_NAME: summary["san"] = names(e.value)
    if e.oid == ExtensionOID.SUBJECT_KEY_IDENTIFIER: summary["ski"] = e.value.digest.hex()
    if e.oid == ExtensionOID.AUTHORITY_KEY_IDENTIFIER:
        summary["aki"] = e.value.key_identifier.hex()
        summary["akiIssuer"] = e.value.authority_cert_issuer is not None
        summary["akiSerial"] = e.value.authority_cert_serial_number is not None
    if e.oid == ExtensionOID.NAME_CONSTRAINTS:
        summary["permitted"] = [str(n.value) for n in (e.value.permitted_subtrees or [])]
        summary["excluded"] = [str(n.value) for n in (e.value.excluded_subtrees or [])]
    if e.oid == ExtensionOID.EXTENDED_KEY_USAGE: summary["eku"] = [u.dotted_string for u in e.value]
print(json.dumps(summary))
)PY";

inline JSONValue mdmCryptoDescribe(const std::filesystem::path& dir, const std::vector<std::uint8_t>& der) {
    const auto script = dir / "describe.py";
    if (!std::filesystem::exists(script)) mdmTestWriteFile(script, mdmCryptoDescribeScript);
    const auto file = mdmCryptoWrite(dir, "described.der", der);
    const MDMProgramResult result = mdmRunProgram({"python3", script.string(), file.string()}, dir);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return JSONValue::parse(result.out);
}

inline std::string mdmCryptoText(const JSONValue& json, std::string_view key) {
    const JSONValue* value = json[key];
    return value && value->stringValue() ? *value->stringValue()
                                         : std::string("<missing " + std::string(key) + ">");
}

inline std::vector<std::string> mdmCryptoTexts(const JSONValue& json, std::string_view key) {
    std::vector<std::string> out;
    if (const JSONValue* value = json[key]; value && value->arrayValue())
        for (const JSONValue& item : *value->arrayValue())
            if (item.stringValue()) out.push_back(*item.stringValue());
    return out;
}

inline std::int64_t mdmCryptoInt(const JSONValue& json, std::string_view key) {
    const JSONValue* value = json[key];
    return value && value->intValue() ? *value->intValue() : -1;
}

struct MDMCryptoExtension {
    std::string oid;
    bool critical = false;
    std::string der;
};

inline std::vector<MDMCryptoExtension> mdmCryptoExtensions(const JSONValue& json) {
    std::vector<MDMCryptoExtension> out;
    const JSONValue* list = json["extensions"];
    if (!list || !list->arrayValue()) return out;
    for (const JSONValue& e : *list->arrayValue()) {
        out.push_back(
            {mdmCryptoText(e, "oid"), e["critical"]->boolValue().value_or(false), mdmCryptoText(e, "der")});
    }
    return out;
}

} // namespace morvane::testing
