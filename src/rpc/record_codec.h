// RecordCodec: the typed encoding of one stream in both directions, as an RPC stream uses
// it: a RecordDecoder reading the stream through a 4096-byte buffer, and a RecordEncoder
// writing into a 4096-byte buffer that Flush hands to the stream.
#pragma once

#include "base/error.h"
#include "rpc/byte_stream.h"
#include "rpc/local_type.h"
#include "rpc/record_decoder.h"
#include "rpc/record_encoder.h"
#include "rpc/record_errors.h"
#include "rpc/type_registry.h"

namespace whk {

// The decoder is for one reading task. Encode and Flush may be called from several tasks
// only under one lock held around each encode-and-flush run (the encoder serialises its own
// calls, but the write buffer is not locked). Source and sink must outlive the codec.
class RecordCodec {
 public:
  RecordCodec(ByteSource& source, ByteSink& sink, TypeRegistry& registry = TypeRegistry::Global(),
              RecordDecoderOptions decoder_options = {})
      : writer_(sink), decoder_(source, registry, decoder_options), encoder_(writer_, registry) {}

  RecordDecoder& decoder() { return decoder_; }
  RecordEncoder& encoder() { return encoder_; }
  // Hands the buffered messages to the sink.
  [[nodiscard]] Error Flush() { return writer_.Flush(); }

 private:
  BufferedWriter writer_;
  RecordDecoder decoder_;
  RecordEncoder encoder_;
};

}  // namespace whk
