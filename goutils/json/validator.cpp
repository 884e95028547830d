// Strict syntax check of one JSON value: iterative, with a fixed nesting
// limit, and without any allocation while the input is good. The same scan,
// with a sink that writes what it passes, compacts and lays out raw values
// for the writer in one pass.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/gofmt/gofmt.h"
#include "goutils/json/json.h"
#include "goutils/json/scan.h"

namespace goutils::json {

namespace {

// A byte as the error texts show it: the quoted rune whose code point is the
// byte's value ('x', '\n', '\x01', '\u0085', and 'ï' for 0xEF).
std::string QuoteChar(unsigned char c) { return gofmt::Sprintf("%q", static_cast<int>(c)); }

errors::Error Invalid(unsigned char c, std::string_view context) {
  std::string msg = "invalid character ";
  msg += QuoteChar(c);
  msg += ' ';
  msg += context;
  return errors::New(std::move(msg));
}

errors::Error EndOfInput() { return errors::New("unexpected end of JSON input"); }

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}


// The sink of a pure validation: every event is ignored.
struct NoSink {
  void Open(char) {}
  void Empty(char, char) {}
  void Close(char) {}
  void Comma() {}
  void Colon() {}
  void String(const unsigned char*, const unsigned char*) {}
  void Scalar(const unsigned char*, const unsigned char*) {}
};

// Reports the structure of a valid prefix to `Sink` as it is passed: a
// non-empty container opened or closed, an empty one, a comma, a colon, the
// body of a string (between its quotes) and a number or literal. On an error
// the sink has seen part of the value; the caller discards its output.
template <class Sink>
class Scanner {
 public:
  Scanner(std::string_view s, Sink& sink, std::vector<detail::Span>* members = nullptr)
      : p_(reinterpret_cast<const unsigned char*>(s.data())),
        end_(p_ + s.size()),
        begin_(p_),
        sink_(sink),
        members_(members) {}

  errors::Status Run(bool whole, std::size_t* consumed) {
    // Containers open at each level: true for an object. A word is zeroed
    // when nesting first reaches it: most values (every raw entry the writer
    // lays out) stay within the first, and zeroing all would cost more than
    // scanning them.
    std::array<std::uint64_t, kMaxDepth / 64 + 1> objects;
    std::size_t zeroed = 0;  // words zeroed so far
    int depth = 0;
    auto push = [&](bool object) {
      const auto i = static_cast<std::size_t>(depth);
      if (i / 64 == zeroed) objects[zeroed++] = 0;
      if (object) {
        objects[i / 64] |= std::uint64_t{1} << (i % 64);
      } else {
        objects[i / 64] &= ~(std::uint64_t{1} << (i % 64));
      }
      ++depth;
    };
    auto in_object = [&]() {
      const auto i = static_cast<std::size_t>(depth - 1);
      return (objects[i / 64] >> (i % 64)) & 1;
    };

  value:
    SkipWS();
    if (p_ == end_) return EndOfInput();
    switch (*p_) {
      case '{':
        if (depth >= kMaxDepth) return errors::New("exceeded max depth");
        if (depth == 1) member_ = p_;
        push(true);
        ++p_;
        SkipWS();
        if (p_ == end_) return EndOfInput();
        if (*p_ == '}') {
          ++p_;
          --depth;
          sink_.Empty('{', '}');
          goto after_value;
        }
        if (*p_ != '"') return Invalid(*p_, "looking for beginning of object key string");
        sink_.Open('{');
        goto key;
      case '[':
        if (depth >= kMaxDepth) return errors::New("exceeded max depth");
        if (depth == 1) member_ = p_;
        push(false);
        ++p_;
        SkipWS();
        if (p_ == end_) return EndOfInput();
        if (*p_ == ']') {
          ++p_;
          --depth;
          sink_.Empty('[', ']');
          goto after_value;
        }
        sink_.Open('[');
        goto value;
      case '"':
        if (auto err = String()) return err;
        goto after_value;
      case 't':
        if (auto err = Literal("true")) return err;
        goto after_value;
      case 'f':
        if (auto err = Literal("false")) return err;
        goto after_value;
      case 'n':
        if (auto err = Literal("null")) return err;
        goto after_value;
      default:
        if (*p_ == '-' || IsDigit(*p_)) {
          const unsigned char* start = p_;
          if (auto err = Number()) return err;
          sink_.Scalar(start, p_);
          goto after_value;
        }
        return Invalid(*p_, "looking for beginning of value");
    }

  key:  // at the opening quote of a key
    if (auto err = String()) return err;
    SkipWS();
    if (p_ == end_) return EndOfInput();
    if (*p_ != ':') return Invalid(*p_, "after object key");
    ++p_;
    sink_.Colon();
    goto value;

  after_value:
    if (depth == 0) goto done;
    SkipWS();
    if (p_ == end_) return EndOfInput();
    if (in_object()) {
      if (*p_ == ',') {
        ++p_;
        sink_.Comma();
        SkipWS();
        if (p_ == end_) return EndOfInput();
        if (*p_ != '"') return Invalid(*p_, "looking for beginning of object key string");
        goto key;
      }
      if (*p_ == '}') {
        ++p_;
        --depth;
        NoteMember(depth);
        sink_.Close('}');
        goto after_value;
      }
      return Invalid(*p_, "after object key:value pair");
    }
    if (*p_ == ',') {
      ++p_;
      sink_.Comma();
      goto value;
    }
    if (*p_ == ']') {
      ++p_;
      --depth;
      NoteMember(depth);
      sink_.Close(']');
      goto after_value;
    }
    return Invalid(*p_, "after array element");

  done:
    if (consumed != nullptr) *consumed = static_cast<std::size_t>(p_ - begin_);
    if (whole) {
      SkipWS();
      if (p_ != end_) return Invalid(*p_, "after top-level value");
    }
    return std::nullopt;
  }

  // Where the scan stands: after an error, at the offending byte, or at the
  // end of the text when it ended too early.
  std::size_t Position() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  // Notes the container that just closed when it lay directly inside the
  // top-level value (the nesting is back at 1) and is large.
  void NoteMember(int depth) {
    if (members_ == nullptr || depth != 1 ||
        static_cast<std::size_t>(p_ - member_) < detail::kLargeMember) {
      return;
    }
    members_->push_back({static_cast<std::size_t>(member_ - begin_),
                         static_cast<std::size_t>(p_ - begin_)});
  }

  void SkipWS() {
    p_ = reinterpret_cast<const unsigned char*>(detail::SkipSpace(
        reinterpret_cast<const char*>(p_), reinterpret_cast<const char*>(end_)));
  }

  errors::Status String() {
    const unsigned char* body = ++p_;  // after the opening quote
    for (;;) {
      p_ = reinterpret_cast<const unsigned char*>(detail::PlainStringEnd(
          reinterpret_cast<const char*>(p_), reinterpret_cast<const char*>(end_)));
      if (p_ == end_) return EndOfInput();
      const unsigned char c = *p_;
      if (c == '"') {
        sink_.String(body, p_);
        ++p_;
        return std::nullopt;
      }
      if (c != '\\') return Invalid(c, "in string literal");
      ++p_;
      if (p_ == end_) return EndOfInput();
      switch (*p_) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ == end_) return EndOfInput();
            if (!IsHex(*p_)) return Invalid(*p_, "in \\u hexadecimal character escape");
          }
          break;
        default:
          return Invalid(*p_, "in string escape code");
      }
    }
  }

  errors::Status Number() {
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return EndOfInput();
      if (!IsDigit(*p_)) return Invalid(*p_, "in numeric literal");
    }
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return EndOfInput();
      if (!IsDigit(*p_)) return Invalid(*p_, "after decimal point in numeric literal");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return EndOfInput();
      if (!IsDigit(*p_)) return Invalid(*p_, "in exponent of numeric literal");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    return std::nullopt;
  }

  errors::Status Literal(std::string_view word) {
    const unsigned char* start = p_;
    for (std::size_t i = 0; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return EndOfInput();
      if (*p_ != static_cast<unsigned char>(word[i])) {
        std::string ctx = "in literal ";
        ctx += word;
        ctx += " (expecting ";
        ctx += QuoteChar(static_cast<unsigned char>(word[i]));
        ctx += ')';
        return Invalid(*p_, ctx);
      }
    }
    sink_.Scalar(start, p_);
    return std::nullopt;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  const unsigned char* begin_;
  Sink& sink_;
  std::vector<detail::Span>* members_;
  const unsigned char* member_ = nullptr;  // where the open member container began
};

// Writes a raw value compacted (white space outside strings dropped) and laid
// out at the writer's depth; string bodies get only the raw escapes.
struct LayoutSink {
  detail::Writer& w;
  void Open(char c) {
    ++w.depth;
    w.out += c;
    if (w.indent) w.Newline();
  }
  void Empty(char open, char close) {
    const char pair[2] = {open, close};
    w.out.append(pair, 2);
  }
  void Close(char c) {
    --w.depth;
    if (w.indent) w.Newline();
    w.out += c;
  }
  void Comma() {
    w.out += ',';
    if (w.indent) w.Newline();
  }
  void Colon() { w.Colon(); }
  void String(const unsigned char* b, const unsigned char* e) {
    w.out += '"';
    detail::AppendRawStringBody(w.out, std::string_view(reinterpret_cast<const char*>(b),
                                                static_cast<std::size_t>(e - b)));
    w.out += '"';
  }
  void Scalar(const unsigned char* b, const unsigned char* e) {
    w.out.append(reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b));
  }
};

}  // namespace

ValidatedText::ValidatedText(std::string_view text) : text_(text) {
  syntax_ = detail::ValidateValue(text, true, nullptr, &members_);
}

namespace detail {

errors::Status ValidateValue(std::string_view text, bool whole, std::size_t* consumed,
                             std::vector<Span>* members) {
  NoSink sink;
  return Scanner<NoSink>(text, sink, members).Run(whole, consumed);
}

void WriteRaw(Writer& w, std::string_view raw) {
  const std::size_t size = w.out.size();
  const int depth = w.depth;
  LayoutSink sink{w};
  if (auto err = Scanner<LayoutSink>(raw, sink).Run(true, nullptr)) {
    w.out.resize(size);  // drop the part written before the fault
    w.depth = depth;
    w.Fail(errors::Wrap("json: invalid raw JSON value", *err));
    return;
  }
  w.depth = depth;
}

}  // namespace detail

errors::Status Validate(std::string_view text) { return detail::ValidateValue(text, true, nullptr); }

errors::Status Validate(std::string_view text, std::size_t& offset) {
  NoSink sink;
  Scanner<NoSink> scanner(text, sink);
  auto err = scanner.Run(true, nullptr);
  offset = err ? scanner.Position() : text.size();
  return err;
}

}  // namespace goutils::json
