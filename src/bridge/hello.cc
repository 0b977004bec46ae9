/*
 * Writes the hello reply: the bridge name, each capability in kCapabilities order, ok=true and
 * protocol version 1, in byte order of keys.
 */
#include "bridge/hello.h"

namespace qor::bridge {

void WriteHelloMembers(json::Writer& w) {
  w.Key("bridge");
  w.String("qor-bridge");
  w.Key("capabilities");
  w.BeginArray();
  for (std::string_view c : kCapabilities) w.String(c);
  w.EndArray();
  w.Key("ok");
  w.Bool(true);
  w.Key("protocol_version");
  w.Int(1);
}

void WriteHelloReply(json::Writer& w) {
  w.BeginObject();
  WriteHelloMembers(w);
  w.EndObject();
}

}  // namespace qor::bridge
