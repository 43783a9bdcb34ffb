// A domain's ASCII form as the URL Standard prescribes it ("domain to ASCII", beStrict false):
// UTS #46 processing with CheckHyphens false, CheckBidi true, CheckJoiners true,
// UseSTD3ASCIIRules false, Transitional_Processing false, VerifyDnsLength false.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace url {

// The ASCII form of `domain` (UTF-8): mapped (IDNA mapping table, deviations kept), in NFC,
// and each label checked (the validity criteria, RFC 5892's CONTEXTJ and, for a bidi domain
// name, RFC 5893) and, when it is not ASCII, Punycode-encoded behind "xn--"; labels that are
// already "xn--" are decoded to be checked. nullopt when any step records an error or the
// result is empty. An ASCII domain is only lower-cased, without touching the tables: the
// Standard leaves ASCII input to the host parser's own checks, "xn--" labels included.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace url
