/*
 * Walks the text once with a cursor and a small state machine, calling the handler as each piece
 * is recognised. Scanner::run decides what may come next and keeps the open brackets on its own
 * stack, while scalar, key and string consume the tokens. Keys and strings are decoded into one
 * shared buffer, so a handler must copy or move the text out before the next one is read.
 * Callbacks fire before the rest of the text has been checked, so after a false result the handler
 * may hold partial data.
 */
#pragma once
// scanJSON is a strict, fast JSON reader that reports what it reads to a handler with the
// callbacks of nlohmann's SAX interface, without building a document. It exists for the
// download list, whose size makes a general parser too slow at start-up. Iterative, so deep
// nesting cannot exhaust the stack.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when there is none.
size_t utf8Length(std::string_view s);

namespace scan_detail {

// The -1 for a character that is not a hex digit is what makes hex4 fail.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits the code point into six-bit groups from the top: 0x20AC gives 0xE2, 0x82, 0xAC.
// Surrogates must be combined or rejected by the caller, since they are not checked here.
inline void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <class Handler>
class Scanner {
 public:
  Scanner(std::string_view text, Handler& handler)
      : p_(text.data()), end_(text.data() + text.size()), h_(handler) {}

  bool run() {
    // For {"a":[1]} the states run value, keyOrEnd, value (after the key and colon), valueOrEnd,
    // value, then commaOrEnd after the 1 and after each closing bracket.
    enum class Need { value, keyOrEnd, valueOrEnd, commaOrEnd } need = Need::value;
    for (;;) {
      skipSpace();
      switch (need) {
        case Need::value:
          if (p_ == end_) return false;
          if (*p_ == '{') {
            ++p_;
            stack_.push_back('{');
            // The size is not known until the closing bracket; -1 is how the SAX interface says
            // so.
            if (!h_.start_object(static_cast<std::size_t>(-1))) return false;
            need = Need::keyOrEnd;
          } else if (*p_ == '[') {
            ++p_;
            stack_.push_back('[');
            if (!h_.start_array(static_cast<std::size_t>(-1))) return false;
            need = Need::valueOrEnd;
          } else {
            if (!scalar()) return false;
            need = Need::commaOrEnd;
          }
          break;
        case Need::keyOrEnd:
          if (p_ != end_ && *p_ == '}') {
            if (!close('{')) return false;
            need = Need::commaOrEnd;
          } else {
            if (!key()) return false;
            need = Need::value;
          }
          break;
        case Need::valueOrEnd:
          if (p_ != end_ && *p_ == ']') {
            if (!close('[')) return false;
            need = Need::commaOrEnd;
          } else {
            // Nothing is consumed here: the value state looks at the same character again and also
            // rejects the end of the text.
            need = Need::value;
          }
          break;
        case Need::commaOrEnd:
          // With no bracket open the document is complete, so anything left after the white space,
          // as in "1 2", is an error.
          if (stack_.empty()) return p_ == end_;
          if (p_ == end_) return false;
          if (*p_ == ',') {
            ++p_;
            // After a comma a key or value is mandatory; going back to keyOrEnd or valueOrEnd
            // would accept trailing commas such as [1,].
            if (stack_.back() == '{') {
              skipSpace();
              if (!key()) return false;
            }
            need = Need::value;
          } else if (*p_ == '}' || *p_ == ']') {
            if (!close(*p_ == '}' ? '{' : '[')) return false;
          } else {
            return false;
          }
          break;
      }
    }
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Checking the innermost open bracket rejects mismatched pairs such as [1}.
  bool close(char open) {
    if (stack_.empty() || stack_.back() != open) return false;
    ++p_;
    stack_.pop_back();
    return open == '{' ? h_.end_object() : h_.end_array();
  }

  bool key() {
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    if (!h_.key(buf_)) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  // Only the word itself is matched. In "truex" the x is left over and fails in the commaOrEnd
  // state.
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"':
        return string() && h_.string(buf_);
      case 't':
        return literal("true") && h_.boolean(true);
      case 'f':
        return literal("false") && h_.boolean(false);
      case 'n':
        return literal("null") && h_.null();
      default:
        return number();
    }
  }

  // Reads four hex digits, most significant first: 00e9 gives 14 * 16 + 9 = 233. The cursor moves
  // only on success.
  bool hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int v = hexValue(p_[i]);
      if (v < 0) return false;
      out = out * 16 + static_cast<uint32_t>(v);
    }
    p_ += 4;
    return true;
  }

  // Reads a string (p_ at its opening quote) into buf_.
  bool string() {
    ++p_;
    buf_.clear();
    for (;;) {
      const char* run = p_;
      // Stops at whatever needs a decision, so that plain ASCII is appended in one piece.
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80) {
        ++p_;
      }
      buf_.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      // Raw control characters are not allowed inside JSON strings; they must be escaped.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = utf8Length(std::string_view(p_, static_cast<size_t>(end_ - p_)));
        if (n == 0) return false;
        buf_.append(p_, n);
        p_ += n;
        continue;
      }
      // A backslash escape.
      if (++p_ == end_) return false;
      // The cursor steps past the escape letter here, so hex4 starts at the first digit.
      switch (*p_++) {
        case '"':
          buf_ += '"';
          break;
        case '\\':
          buf_ += '\\';
          break;
        case '/':
          buf_ += '/';
          break;
        case 'b':
          buf_ += '\b';
          break;
        case 'f':
          buf_ += '\f';
          break;
        case 'n':
          buf_ += '\n';
          break;
        case 'r':
          buf_ += '\r';
          break;
        case 't':
          buf_ += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // consumes.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUTF8(buf_, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Checks the grammar first and converts afterwards, because from_chars alone would accept forms
  // JSON forbids. Any character that starts no other value also lands here and fails the digit
  // test.
  bool number() {
    const char* start = p_;
    bool negative = false, integral = true;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || !digit(*p_)) return false;
    // A leading zero stands alone: for "01" the number ends after the 0 and the 1 is then rejected
    // by run.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (integral) {
      // The sign picks the callback, so 5 arrives as unsigned and -5 as signed. An integer out of
      // range, such as 18446744073709551616, falls through to the floating-point path.
      if (negative) {
        int64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) return h_.number_integer(v);
      } else {
        uint64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc()) return h_.number_unsigned(v);
      }
    }
    // Fractions, exponents and integers too large for 64 bits are read as floating point.
    double d = 0;
    std::from_chars(start, p_, d);
    std::string text(start, p_);
    return h_.number_float(d, text);
  }

  // The text and the handler are borrowed and must outlive the scanner.
  const char* p_;
  const char* end_;
  Handler& h_;
  std::string buf_;
  // The brackets still open, innermost last.
  std::vector<char> stack_;
};

}  // namespace scan_detail

// Reads exactly one JSON value (surrounding white space allowed) and reports it to `handler`;
// false when the text is not valid JSON or a callback returned false.
template <class Handler>
bool scanJSON(std::string_view text, Handler& handler) {
  return scan_detail::Scanner<Handler>(text, handler).run();
}

}  // namespace quenvar
