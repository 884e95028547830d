#include "adapter-sdk/apiclient/io.h"

#include <cstring>
#include <limits>
#include <vector>

namespace apiclient {

namespace errors = goutils::errors;

errors::Result<std::size_t> BytesReader::Read(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), Unread().size());
  if (n > 0) std::memcpy(buffer.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

errors::Result<std::int64_t> BytesReader::Seek(std::int64_t offset, int whence) {
  std::int64_t base = 0;
  switch (whence) {
    case kSeekStart:
      break;
    case kSeekCurrent:
      base = static_cast<std::int64_t>(pos_);
      break;
    case kSeekEnd:
      base = static_cast<std::int64_t>(data_.size());
      break;
    default:
      return errors::Fail(errors::New("seek: invalid whence"));
  }
  if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0) {
    return errors::Fail(errors::New("seek: negative position"));
  }
  // Positions past the end are allowed and read as the end.
  const std::int64_t target = base + offset;
  pos_ = static_cast<std::size_t>(target);
  return target;
}

errors::Result<std::string> ReadAll(Reader& reader) {
  // An in-memory stream hands over its rest in one copy.
  if (auto* bytes = dynamic_cast<BytesReader*>(&reader)) {
    std::string out(bytes->Unread());
    bytes->Skip(out.size());
    return out;
  }
  // The buffer is on the heap: requests run on threads with small resident
  // stacks, and a large frame would make every caller touch its pages.
  std::string out;
  std::vector<char> buf(kReadChunk);
  while (true) {
    auto n = reader.Read(std::span<char>(buf));
    if (!n) return errors::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

}  // namespace apiclient
