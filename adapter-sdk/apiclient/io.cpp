#include "adapter-sdk/apiclient/io.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace apiclient {

namespace errors = goutils::errors;

errors::Result<std::size_t> BytesReader::Read(std::span<char> buffer) {
  const std::size_t left = pos_ < data_.size() ? data_.size() - pos_ : 0;
  const std::size_t n = std::min(buffer.size(), left);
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
  const std::int64_t target = base + offset;
  pos_ = static_cast<std::size_t>(target);
  return target;
}

errors::Result<std::string> ReadAll(readCloserSeeker& stream) {
  // The buffer is on the heap: requests run on threads with small resident
  // stacks, and a large frame would make every caller touch its pages.
  constexpr std::size_t kChunk = 16384;
  std::string out;
  std::vector<char> buf(kChunk);
  while (true) {
    auto n = stream.Read(std::span<char>(buf));
    if (!n) return errors::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

}  // namespace apiclient
