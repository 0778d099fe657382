/*
 * Feeds one input to each decoder of the report wire format: the request package and its event
 * elements, a bare event, the socket request and its header map, the reply frame, body and
 * records, then each primitive reader at several tags. Each gets a fresh stream from the input's
 * start, and results are discarded.
 */
#include "fuzz/codec_fuzz_entry.h"

#include <string_view>
#include <utility>
#include <vector>

#include "report_sdk/src/report/wire/records.h"

namespace report_fuzz {

namespace {

using namespace Tolvex;

template <typename Record>
void ReadRecord(std::string_view bytes) {
  Record r;
  TaggedStream s;
  // The record is read only when the stream accepts the input (SetInput returns 0).
  if (s.SetInput(bytes) == 0) r.ReadFrom(s);
}

void ReadEvent(std::string_view element) {
  event::EventRecord ev;
  TaggedStream s;
  // The params map is decoded only once the input sets up and a struct reads at tag 0 as required.
  if (s.SetInput(element) != 0 || s.ReadStruct(&ev, 0, true) != 0) return;
  std::vector<std::pair<std::string, std::string>> entries;
  DecodeMapEntries(ev.params, &entries);
}

}  // namespace

int RunCodecReaders(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Request side, as the collector-facing tests and any reader of requests use it.
  {
    common::RequestPackage pkg;
    TaggedStream s;
    if (s.SetInput(bytes) == 0 && pkg.ReadFrom(s) == 0)
      for (uint32_t i = 0; i < pkg.events.count(); ++i) ReadEvent(pkg.events.Item(i));
  }
  ReadEvent(bytes);
  ReadRecord<event::EventRecord>(bytes);
  {
    common::SocketRequestPackage req;
    TaggedStream s;
    if (s.SetInput(bytes) == 0 && req.ReadFrom(s) == 0) {
      std::vector<std::pair<std::string, std::string>> header;
      DecodeMapEntries(req.header, &header);
    }
  }

  // Reply side: the frame, the plain reply body, and each record on its own.
  ParseSocketResponse(data, size);
  ParseReplyBody(bytes);
  ReadRecord<common::ResponsePackage>(bytes);
  ReadRecord<ReplyAttributes>(bytes);
  {
    ReplyEnvelope env;
    env.Decode(bytes);
  }

  // Every reader at every tag of a bare stream.
  for (uint8_t tag : {0, 1, 5, 15, 200}) {
    // Ten passes in all: five tags, each read optional and then required, on a new stream each
    // pass.
    for (bool required : {false, true}) {
      TaggedStream s;
      if (s.SetInput(bytes) != 0) continue;
      int8_t c;
      int16_t sh;
      int32_t i;
      int64_t l;
      ByteBuf b;
      StringPairList m;
      PackedStringList list;
      ReplyAttributes attrs;
      s.ReadChar(&c, tag, required);
      s.ReadShort(&sh, tag, required);
      s.ReadInt32(&i, tag, required);
      s.ReadInt64(&l, tag, required);
      // The same ByteBuf takes both this string and the byte list read two lines down.
      s.ReadString(&b, tag, required);
      s.ReadStringMap(&m, tag, required);
      s.ReadByteList(&b, tag, required);
      s.ReadStructList(&list, tag, required);
      s.ReadStruct(&attrs, tag, required);
    }
  }
  return 0;
}

}  // namespace report_fuzz
