// PyOutboundConnector and PyOutboundStream: single outbound streams through
// an upstream chain, without any listener.

#include "python/classes.hpp"

namespace corvane::python {

namespace {

constexpr const char* kConnectorDoc =
    "Python-accessible outbound connector for direct proxy chain connections.\n"
    "\n"
    "Wraps the native `OutboundConnector` and gives Python outbound TCP\n"
    "connections through a configured proxy chain without starting a\n"
    "listener service.\n"
    "\n"
    "A returned stream owns the runtime its transport needs, so it stays\n"
    "usable after the connector is dropped.\n"
    "\n"
    "Blocking methods release the interpreter lock while they wait for\n"
    "network I/O.";

constexpr const char* kStreamDoc =
    "A connected native outbound stream.\n"
    "\n"
    "This deliberately exposes a small socket/asyncio-stream compatible surface\n"
    "instead of a file descriptor. Advanced transports (TLS, WebSocket, H2,\n"
    "and multi-hop chains) do not necessarily have a meaningful OS socket after\n"
    "the first hop. `recv`/`sendall` aliases are provided for kestal programs;\n"
    "`read`/`write` are the canonical APIs.";

}  // namespace

PyResult<PyTypeObject*> outbound_connector_type() {
  static OnceCell cell;
  ClassSpec spec = class_spec<NoRecord>("PyOutboundConnector", {});
  spec.doc_prose = kConnectorDoc;
  return type_object(cell, spec);
}

PyResult<PyTypeObject*> outbound_stream_type() {
  static OnceCell cell;
  ClassSpec spec = class_spec<NoRecord>("PyOutboundStream", {});
  spec.doc_prose = kStreamDoc;
  return type_object(cell, spec);
}

}  // namespace corvane::python
