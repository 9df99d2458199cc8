/*
 * Answers a route question posed as a JSON document, without opening a connection itself.
 * explain_route_request checks the method, takes a view of the running configuration and reads the
 * body under a size limit; explain_document then validates the fields one after another, builds a
 * RouteContext and asks routing::explain_route for the result. route_explanation_json turns that
 * result into the reply. Each failed check returns at once with a JSON object holding one "error"
 * text.
 */
#include "admin/explain.hpp"

#include "config/compile.hpp"
#include "core/target_addr.hpp"

#include <nlohmann/json.hpp>

namespace corvane::admin {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Compact output. The replace handler swaps invalid UTF-8 for the replacement character; the
// default handler would throw, and error texts can echo client input.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

AdminResponse error_response(unsigned status, std::string message) {
  ordered_json o = ordered_json::object();
  o["error"] = std::move(message);
  return content_response(status, dump(o), "application/json");
}

// The pointer leads into doc and is valid only while doc lives unchanged. A value of another type
// counts as absent, so a numeric "target" is reported as missing and a numeric "source" is
// ignored.
const std::string* string_field(const json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The match is exact, so "HTTP" is refused.
std::optional<core::ListenerProtocol> explain_protocol(std::string_view word) {
  if (word == "http") return core::ListenerProtocol::Http;
  if (word == "socks4") return core::ListenerProtocol::Socks4;
  if (word == "socks5") return core::ListenerProtocol::Socks5;
  return std::nullopt;
}

ordered_json optional_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

}  // namespace

std::string route_explanation_json(const routing::RouteExplanation& e) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // reply.
  ordered_json o = ordered_json::object();
  o["target"] = e.target;
  o["listener"] = e.listener;
  o["protocol"] = e.protocol;
  o["transport"] = e.transport;
  o["matched_rule"] = e.matched_rule.empty() ? ordered_json(nullptr) : ordered_json(e.matched_rule);
  o["action"] = e.action;
  o["upstream_group"] = optional_text(e.upstream_group);
  o["scheduler"] = optional_text(e.scheduler);
  ordered_json members = ordered_json::array();
  for (const auto& m : e.eligible_upstreams) {
    ordered_json u = ordered_json::object();
    u["id"] = m.id;
    u["health"] = m.health;
    u["eligible"] = m.eligible;
    u["active"] = m.active;
    u["in_flight"] = m.in_flight;
    members.push_back(std::move(u));
  }
  o["eligible_upstreams"] = std::move(members);
  o["selected_upstream"] = optional_text(e.selected_upstream);
  o["chain"] = optional_text(e.chain);
  o["generation"] = e.generation;
  return dump(o);
}

AdminResponse explain_document(std::string_view body, const AdminView& view) {
  // Only whitespace may follow the value; nlohmann refuses anything else.
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return error_response(400, "invalid JSON body");
  const auto* target = string_field(doc, "target");
  if (!target) return error_response(400, "missing 'target' field");
  const auto* listener = string_field(doc, "listener");
  if (!listener) return error_response(400, "missing 'listener' field");
  const auto* protocol = string_field(doc, "protocol");
  if (!protocol) return error_response(400, "missing 'protocol' field");
  auto addr = core::parse_request_target(*target);
  if (!addr) return error_response(400, "invalid target: " + addr.error().message);
  const auto listener_protocol = explain_protocol(*protocol);
  if (!listener_protocol) return error_response(400, "unknown protocol: " + *protocol);
  std::optional<boost::asio::ip::tcp::endpoint> source;
  // Source and identity are optional, but one given as a string must be valid; it is not dropped
  // silently.
  if (const auto* text = string_field(doc, "source")) {
    source = config::parse_socket_address(*text);
    if (!source) return error_response(400, "invalid source: invalid socket address syntax");
  }
  std::optional<std::string_view> identity;
  if (const auto* text = string_field(doc, "identity")) {
    if (text->empty()) return error_response(400, "identity must be non-empty");
    // The limit counts bytes, not characters: 256 pass and 257 are refused.
    if (text->size() > kMaxIdentityLen) return error_response(400, "identity too long");
    identity = *text;
  }
  // Tested after the fields, so a faulty document gets its 400 even when there is no router.
  if (!view.router) return error_response(500, "no router");
  const routing::RouteContext ctx{*addr, source, *listener, identity, routing::RouteTransport::Tcp, *listener_protocol};
  return content_response(200, route_explanation_json(routing::explain_route(*view.router, ctx, view.generation)),
                          "application/json");
}

// The request is taken by value and so lives in the coroutine frame across the read. The state is
// a reference and is used only before that read, so it must stay alive at least until the
// coroutine has started and taken its view.
asio::awaitable<AdminResponse> explain_route_request(AdminRequest request, const AdminState& state) {
  if (request.method != "POST") co_return text_response(405, "method not allowed");
  // Taken before the body arrives: a reload meanwhile does not change the
  // answer.
  const AdminView view = state.view_source ? state.view_source->describe_listeners() : AdminView{};
  std::string body;
  // Without a body the empty string goes on to the parser, which rejects it as invalid JSON.
  if (request.body) {
    auto read = co_await request.body->read(kMaxExplainBody);
    if (!read) {
      auto r = error_response(
          413, read.error() == BodyError::TooLarge ? "request body too large" : "failed to read request body");
      // Part of the body may still be on the connection, where it would be taken for the start of
      // the next request.
      r.close = true;
      co_return r;
    }
    body = std::move(*read);
  }
  co_return explain_document(body, view);
}

}  // namespace corvane::admin
