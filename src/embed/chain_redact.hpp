#pragma once
// Showing a caller's proxy chain text, and error messages that quote it,
// without its secrets, also when the chain does not parse.

#include "uri/redact.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::embed {

// The redacted display of one segment that parses as a chain URI; nothing
// when it does not parse (the text fallback then shows it).
using SegmentDisplay = std::function<std::optional<std::string>(std::string_view segment)>;

// Cuts the text at every "__" outside [] and {} (a closing bracket never
// takes a depth below 0; "___" cuts after the first two), shows each
// segment through `display` or, when that gives nothing, through the text
// fallback (user information "****:****@", a '#' fragment "#****", a unix
// path "unix://****"), and joins them with "__" again.
std::string redact_chain_text(std::string_view text, const SegmentDisplay& display = {});

// The text fallback for one segment on its own.
std::string redact_segment_text(std::string_view segment);

// The free-text helpers live with the URI syntax, so that serving can show
// an error without credentials too.
using uri::ChainCredentials;
using uri::redact_uris_in_text;
using uri::scrub_chain_credentials;

// A message about the chain `raw`, fit to show: the whole raw text and each
// of its segments replaced by their displays, then the user information of
// any URI left in it masked. Covers texts that quote one segment without a
// "://" ("missing scheme in URI: user:pass@host").
std::string redact_chain_message(std::string_view message, std::string_view raw, const SegmentDisplay& display = {});

}  // namespace corvane::embed
