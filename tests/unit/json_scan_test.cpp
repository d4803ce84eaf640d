/*
 * Feeds the same texts to scanJSON and to the general parser and requires the same verdict and,
 * where both accept, the same value. Hand-picked texts cover numbers, escapes, UTF-8 and broken
 * structure, and random edits of a list document reach combinations nobody listed. Both go through
 * expectAgreement, so no expected values are written down. A last test uses a handler that just
 * counts, so that nesting can be deep without building a value.
 */
#include "base/json_scan.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/json.hpp"

namespace quenvar {
namespace {

// Whether the fast reader and the general parser agree on `text`: both reject it, or both
// accept it with the same value.
void expectAgreement(const std::string& text) {
  Json general = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  Json fast;
  // Builds `fast` from the scanner's events with the library's own DOM handler, so a difference in
  // value points at the events sent, not at how the tree is built.
  nlohmann::detail::json_sax_dom_parser<Json> dom(fast, /*allow_exceptions=*/false);
  bool accepted = scanJSON(text, dom);
  ASSERT_EQ(accepted, !general.is_discarded()) << "input: " << text;
  if (accepted) {
    EXPECT_EQ(fast, general) << "input: " << text;
  }
}

TEST(JsonScan, AgreesWithTheGeneralParser) {
  const std::string cases[] = {
      R"({"items":[{"id":"a","segs":[{"s":0,"e":-1,"p":5}]}]})",
      R"(  [1, -2, 3.5, -0, 0.0, 1e3, 1E-2, 18446744073709551615, 18446744073709551616, -9223372036854775809]  )",
      R"("\u00e9\ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t")",
      "\"na\xC3\xAFve\"",
      R"({"a":{"b":[[],{}]},"c":null,"d":true,"e":false})",
      R"({"k":1,"k":2})",
      R"(01)",
      R"(1.)",
      R"(.5)",
      R"(-)",
      R"(+1)",
      R"(1e)",
      R"(tru)",
      R"(nul)",
      R"([1,])",
      R"({"a":1,})",
      R"({,})",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      R"([1 2])",
      R"("\ud800")",
      R"("\udc00")",
      R"("\x41")",
      "\"a\x01\"",
      "\"\xff\"",
      "\"\xC0\xAF\"",
      "\"\xED\xA0\x80\"",
      R"({"a":1}})",
      R"([)",
      R"(])",
      "",
      " ",
      R"("unterminated)",
      R"([1]x)",
      R"(NaN)",
  };
  for (const auto& text : cases) expectAgreement(text);
}

TEST(JsonScan, AgreesOnMutationsOfAListDocument) {
  const std::string base =
      R"({"items":[{"id":"abc","url":"http://h/a\u0026b","size":123,"resumable":true,)"
      R"("segs":[{"s":0,"e":99,"p":50},{"s":100,"e":-1,"p":100}],"note":null,"x":[1.5e3,"\n"]}]})";
  const std::string alphabet = "{}[]\":,\\0123456789-+.eEtrufalsn \x80\xC3\xA9u";
  // The fixed seed gives the same sequence on each run, so a failing input can be reproduced.
  std::mt19937 gen(12345);
  for (int i = 0; i < 4000; ++i) {
    std::string text = base;
    int edits = 1 + static_cast<int>(gen() % 3);
    for (int e = 0; e < edits; ++e) {
      // The base text is far longer than the three characters that can be erased at most, so the
      // size is never zero here.
      size_t at = gen() % text.size();
      switch (gen() % 3) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, alphabet[gen() % alphabet.size()]);
          break;
        default:
          text[at] = alphabet[gen() % alphabet.size()];
      }
    }
    expectAgreement(text);
    // A fatal assertion in expectAgreement returns from that helper alone; without this check the
    // loop would go on after a disagreement.
    if (HasFatalFailure()) return;
  }
}

// Counts what it is told; accepts everything.
struct Counter {
  size_t events = 0;
  // The incremented count is nonzero and converts to true, which tells the scanner to go on.
  bool null() { return ++events; }
  bool boolean(bool) { return ++events; }
  bool number_integer(int64_t) { return ++events; }
  bool number_unsigned(uint64_t) { return ++events; }
  bool number_float(double, const std::string&) { return ++events; }
  bool string(std::string&) { return ++events; }
  bool key(std::string&) { return ++events; }
  bool start_object(std::size_t) { return ++events; }
  bool end_object() { return ++events; }
  bool start_array(std::size_t) { return ++events; }
  bool end_array() { return ++events; }
};

TEST(JsonScan, DeepNestingDoesNotExhaustTheStack) {
  const size_t depth = 1000000;
  Counter counter;
  EXPECT_TRUE(scanJSON(std::string(depth, '[') + std::string(depth, ']'), counter));
  EXPECT_EQ(counter.events, 2 * depth);
  EXPECT_FALSE(scanJSON(std::string(depth, '['), counter));
  // The handler accepts everything, so the scanner itself has to notice that a brace closes a
  // bracket.
  EXPECT_FALSE(scanJSON(std::string(depth, '[') + std::string(depth, '}'), counter));
}

}  // namespace
}  // namespace quenvar
