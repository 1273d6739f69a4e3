// Names the page and the native side must spell alike, read from the page's own sources: the
// command wrappers, the backend status words and the host states.
#include "commands/host_trust.hpp"
#include "commands/server.hpp"
#include "main/dispatch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace zentill::launcher::testing {
namespace {

// Compares command names, status words and host state names held in native code with those that
// regular expressions pull out of the page's TypeScript, then runs the host address parser over a
// table of URLs. Page text is loaded from under ZENTILL_UI_SRC, and a file that fails to open
// fails the test but still yields empty text, so the comparisons after it fail too. Both sides
// become sets, so order and repeats don't matter; the size checks catch what a set would hide.
std::string page_source(const std::string& file) {
  std::ifstream in(std::string(ZENTILL_UI_SRC) + "/" + file);
  EXPECT_TRUE(in) << file;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pattern must have a capture group, since only group 1 is kept.
std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1].str());
  return out;
}

// The words of a TypeScript union of string literals: `export type Name = 'a' | 'b';`.
std::set<std::string> union_words(const std::string& text, const std::string& type) {
  std::smatch m;
  // The capture runs to the first semicolon, so a union spread over several lines is still read
  // whole. A type that isn't found leaves m empty, and the result is an empty set.
  EXPECT_TRUE(std::regex_search(text, m, std::regex("export type " + type + " = ([^;]+);"))) << type;
  return m.empty() ? std::set<std::string>{} : matches(m[1].str(), std::regex("'([a-z_]+)'"));
}

TEST(SharedNames, EveryPageCommandWrapperNamesADispatchedCommandAndEachCommandHasOne) {
  // The type argument is optional and ends at the first '>', so a call with a nested generic such
  // as command<A<B>>('x') would not be matched.
  auto wrapped = matches(page_source("transport/commands.ts"), std::regex(R"(command(?:<[^>]*>)?\('([a-z_]+)')"));
  auto names = command_names();
  // Served for other callers; the page has no wrapper for it.
  const std::set<std::string> native_only{"restore_backup"};
  std::set<std::string> expected;
  for (const auto& name : names)
    if (!native_only.count(name)) expected.insert(name);
  EXPECT_EQ(wrapped, expected);
  // A native-only name missing from the command list filters nothing out: with 20 commands the sum
  // would be 20 + 1, not 20.
  EXPECT_EQ(expected.size() + native_only.size(), names.size()) << "a native-only name is no command";
  EXPECT_GE(wrapped.size(), 15u) << "the pattern no longer finds the wrappers";
}

TEST(SharedNames, StatusWordsAndHostStatesAreTheSameOnBothSides) {
  const std::string records = page_source("transport/records.ts");
  std::set<std::string> words;
  for (auto status : kBackendStatuses) words.insert(status_word(status));
  EXPECT_EQ(union_words(records, "ServerStatusWord"), words);
  // Two statuses sharing one word would collapse in the set and give fewer than 4.
  EXPECT_EQ(words.size(), 4u);

  std::set<std::string> states;
  // This list is kept by hand: a new state must be added here and the count below raised.
  for (auto state : {HostState::plain, HostState::trusted, HostState::untrusted, HostState::changed,
                     HostState::refused, HostState::unreachable, HostState::failed})
    states.insert(host_state_name(state));
  EXPECT_EQ(union_words(records, "HostState"), states);
  EXPECT_EQ(states.size(), 7u);
}

TEST(HostAddress, OnlyAPlainHostAndPortAreTaken) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    std::uint16_t port;
  };
  // Accepted rows show the default ports 443 and 80, the lowercased host, the brackets dropped
  // from IPv6, and the path or query ignored. Refused rows are read only for url and ok.
  const Case cases[] = {
      {"https://192.168.1.50:8000", true, true, "192.168.1.50", 8000},
      {"https://Shop-PC.lan:8443/frontend-react/", true, true, "shop-pc.lan", 8443},
      {"https://shop", true, true, "shop", 443},
      {"http://127.0.0.1:8000?x=1", true, false, "127.0.0.1", 8000},
      {"http://10.0.0.7", true, false, "10.0.0.7", 80},
      {"https://[fe80::1]:8000/", true, true, "fe80::1", 8000},
      {"https://[::1]", true, true, "::1", 443},
      // Refused: another scheme, a user part, a path-like or odd host, a bad port.
      {"HTTPS://shop:8000", false, true, "", 0},
      {"ftp://shop", false, true, "", 0},
      {"shop:8000", false, true, "", 0},
      {"https://admin@shop:8000", false, true, "", 0},
      {"https://../etc/passwd", false, true, "", 0},
      {"https://..", false, true, "", 0},
      {"https://-x", false, true, "", 0},
      {"https://sh op", false, true, "", 0},
      {"https://shop/../../x", true, true, "shop", 443},
      {"https://a%2f..", false, true, "", 0},
      {"https://shop:", false, true, "", 0},
      {"https://shop:0", false, true, "", 0},
      {"https://shop:65536", false, true, "", 0},
      {"https://shop:80x", false, true, "", 0},
      {"https://[zz::1]:80", false, true, "", 0},
      {"https://[::1]x", false, true, "", 0},
      {"https://", false, true, "", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_host_address(c.url);
    // Fatal, because the lines below read either the error or the value, depending on this result.
    ASSERT_EQ(parsed.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(parsed.error(), kBadHostAddress) << c.url;
      continue;
    }
    EXPECT_EQ(parsed->tls, c.tls) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
  }
}

}  // namespace
}  // namespace zentill::launcher::testing
