// The rule-file check on a table of rule files: each typical line of the rule file format and
// each common mistake, against the exact findings and the exit status.
#include "check/check.h"

#include <gtest/gtest.h>

#include "app/rules.h"
#include "check/report.h"

namespace pf::check {
namespace {

struct Checked {
  std::string text;
  int status;
};

Checked check(const std::string& content, std::uint16_t firstUnprivilegedPort = 0) {
  Probes probes;
  probes.firstUnprivilegedPort = firstUnprivilegedPort;
  const Report report = checkRules(content, probes);
  return {textReport(report, "portForward.conf", false), exitStatus(report)};
}

const std::string l = "127.0.0.1:8080";
const std::string t = "10.0.0.5:80";
const std::string f = "portForward.conf:";
const std::string ruleLine = "note: rule 1: 127.0.0.1:8080 ----> 10.0.0.5:80\n";
const std::string noRule =
    "portForward.conf: error: no rule: the forwarder would start and "
    "forward nothing\n";
const std::string crlf = "note: CR LF line ends: fine, the forwarder drops the carriage returns\n";

struct Case {
  const char* name;
  std::string content;
  std::string findings;
  int status;
};

const Case cases[] = {
    // The lines of the rule file format.
    {"plain rule", l + " " + t + "\n", f + "1: " + ruleLine + "1 rule, 0 errors, 0 warnings\n", 0},
    {"CR LF line end", l + " " + t + "\r\n",
     f + "1: " + crlf + f + "1: " + ruleLine + "1 rule, 0 errors, 0 warnings\n", 0},
    {"trailing space", l + " " + t + " \n",
     f +
         "1: error: not a rule (3 fields, a rule has 2): a space at the end of the line (cmd's "
         "echo writes one before >); remove it\n" +
         noRule + "0 rules, 2 errors, 0 warnings\n",
     1},
    {"trailing space before CR (cmd's echo)", l + " " + t + " \r\n",
     f + "1: " + crlf + f +
         "1: error: not a rule (3 fields, a rule has 2): a space at the end of the line (cmd's "
         "echo writes one before >); remove it\n" +
         noRule + "0 rules, 2 errors, 0 warnings\n",
     1},
    {"empty target", l + " \n",
     f + "1: note: rule 1: 127.0.0.1:8080 ----> \"\"\n" + f +
         "1: error: the target is empty: every connection to this rule will fail\n"
         "1 rule, 1 error, 0 warnings\n",
     1},
    {"empty listen", " " + t + "\n",
     f + "1: note: rule 1: \"\" ----> 10.0.0.5:80\n" + f +
         "1: note: the listen address is empty: it listens on every address, on a port the "
         "system picks; is that what you meant?\n"
         "1 rule, 0 errors, 0 warnings\n",
     0},
    {"two spaces between", l + "  " + t + "\n",
     f +
         "1: error: not a rule (3 fields, a rule has 2): two spaces between the addresses; use "
         "one\n" +
         noRule + "0 rules, 2 errors, 0 warnings\n",
     1},
    {"space before listen", " " + l + " " + t + "\n",
     f +
         "1: error: not a rule (3 fields, a rule has 2): a space before the listen address; "
         "remove it\n" +
         noRule + "0 rules, 2 errors, 0 warnings\n",
     1},
    {"tab between", l + "\t" + t + "\n",
     f +
         "1: error: not a rule (1 field, a rule has 2): a tab between the addresses; use one "
         "space\n" +
         noRule + "0 rules, 2 errors, 0 warnings\n",
     1},
    {"tab inside the first field", "127.0.0.1:\t8080 " + t + "\n",
     f + "1: note: rule 1: \"127.0.0.1:\\t8080\" ----> 10.0.0.5:80\n" + f +
         "1: error: the listen address \"127.0.0.1:\\t8080\": the port holds a control character, "
         "such as a tab\n"
         "1 rule, 1 error, 0 warnings\n",
     1},
    {"rule with a remark after it", l + " " + t + " #remark\n",
     f +
         "1: warning: a comment, so the rule before \"#\" is ignored: put the remark on a line of "
         "its own\n" +
         noRule + "0 rules, 1 error, 1 warning\n",
     1},
    {"comment and blank lines", "# rules\n \t \r\n\n" + l + " " + t + "\n",
     f + "1: note: comment, ignored\n" + f + "2: " + crlf + f + "2: note: blank line, ignored\n" +
         f + "3: note: blank line, ignored\n" + f + "4: " + ruleLine +
         "1 rule, 0 errors, 0 warnings\n",
     0},
    {"three addresses", "127.0.0.1:1 127.0.0.1:2 127.0.0.1:3\n",
     f +
         "1: error: not a rule (3 fields, a rule has 2): 3 addresses; a rule has two, a listen "
         "address and a target address\n" +
         noRule + "0 rules, 2 errors, 0 warnings\n",
     1},
    {"byte-order mark", "\xEF\xBB\xBF" + l + " " + t + "\n",
     f +
         "1: warning: the file begins with a byte-order mark (U+FEFF), which the forwarder "
         "keeps in the first line: save it as UTF-8 without BOM\n" +
         f + "1: note: rule 1: \"\\ufeff127.0.0.1:8080\" ----> 10.0.0.5:80\n" + f +
         "1: error: the listen address begins with a byte-order mark (U+FEFF), so it names no "
         "host: save the file as UTF-8 without BOM\n"
         "1 rule, 1 error, 1 warning\n",
     1},
    {"byte-order mark before a comment", "\xEF\xBB\xBF# rules\n" + l + " " + t + "\n",
     f +
         "1: warning: the file begins with a byte-order mark (U+FEFF), which the forwarder "
         "keeps in the first line: save it as UTF-8 without BOM\n" +
         f + "1: note: comment, ignored\n" + f + "2: " + ruleLine + "1 rule, 0 errors, 1 warning\n",
     0},
    {"one address", l + "\n",
     f +
         "1: error: not a rule (1 field, a rule has 2): only one address; a rule is a listen "
         "address, one space, a target address\n" +
         noRule + "0 rules, 2 errors, 0 warnings\n",
     1},
    {"full-width space between", l + "\xE3\x80\x80" + t + "\n",
     f +
         "1: error: not a rule (1 field, a rule has 2): a non-breaking or full-width space "
         "between the addresses; use a plain space\n" +
         noRule + "0 rules, 2 errors, 0 warnings\n",
     1},
    {"empty file", "", noRule + "0 rules, 1 error, 0 warnings\n", 1},
    {"last line without a line feed", l + " " + t,
     f + "1: " + ruleLine + "1 rule, 0 errors, 0 warnings\n", 0},

    // What listen and dial make of the addresses.
    {"missing port", "127.0.0.1 " + t + "\n",
     f + "1: note: rule 1: 127.0.0.1 ----> 10.0.0.5:80\n" + f +
         "1: error: the listen address 127.0.0.1 has no port: write host:port\n"
         "1 rule, 1 error, 0 warnings\n",
     1},
    {"port out of range", l + " 10.0.0.5:65536\n",
     f + "1: note: rule 1: 127.0.0.1:8080 ----> 10.0.0.5:65536\n" + f +
         "1: error: the target 10.0.0.5:65536: port 65536 is out of range (at most 65535)\n"
         "1 rule, 1 error, 0 warnings\n",
     1},
    {"unknown service name", l + " 10.0.0.5:no-such-service\n",
     f + "1: note: rule 1: 127.0.0.1:8080 ----> 10.0.0.5:no-such-service\n" + f +
         "1: error: the target 10.0.0.5:no-such-service: no-such-service is neither a port "
         "number nor a service name this system knows\n"
         "1 rule, 1 error, 0 warnings\n",
     1},
    {"IPv6 without brackets", "::1:8080 " + t + "\n",
     f + "1: note: rule 1: ::1:8080 ----> 10.0.0.5:80\n" + f +
         "1: error: the listen address ::1:8080 has too many colons: put an IPv6 address in "
         "brackets, as in [::1]:80\n"
         "1 rule, 1 error, 0 warnings\n",
     1},
    {"malformed IP literals", "127.0.0.256:8080 [::1::2]:80\n",
     f + "1: note: rule 1: 127.0.0.256:8080 ----> [::1::2]:80\n" + f +
         "1: error: the listen address 127.0.0.256:8080: 127.0.0.256 is not an IPv4 address (four "
         "numbers from 0 to 255, no leading zeros)\n" +
         f +
         "1: error: the target [::1::2]:80: ::1::2 is not an IPv6 address\n"
         "1 rule, 2 errors, 0 warnings\n",
     1},
    {"NUL in a host", l + " 10.0.0.5" + std::string(1, '\0') + ":80\n",
     f + "1: warning: the file holds NUL bytes, as UTF-16 and UTF-32 files do: save it as UTF-8\n" +
         f + "1: note: rule 1: 127.0.0.1:8080 ----> \"10.0.0.5\\x00:80\"\n" + f +
         "1: error: the target holds NUL bytes, as a file saved as UTF-16 or UTF-32 does\n"
         "1 rule, 1 error, 1 warning\n",
     1},
    {"control character in a host", l + " 10.0.0.5\x01:80\n",
     f + "1: note: rule 1: 127.0.0.1:8080 ----> \"10.0.0.5\\x01:80\"\n" + f +
         "1: error: the target \"10.0.0.5\\x01:80\": the host holds a control character, such as a "
         "tab\n"
         "1 rule, 1 error, 0 warnings\n",
     1},
    {"port 0 to listen and to dial", "127.0.0.1:0 127.0.0.1:\n",
     f + "1: note: rule 1: 127.0.0.1:0 ----> 127.0.0.1:\n" + f +
         "1: warning: the listen address 127.0.0.1:0 has port 0: the system picks a port, and no "
         "line of the log names it\n" +
         f +
         "1: error: the target 127.0.0.1: has port 0: every connection to it will fail\n"
         "1 rule, 1 error, 1 warning\n",
     1},
    {"host names are not looked up", "localhost:8080 db.example:5432\n",
     f + "1: note: rule 1: localhost:8080 ----> db.example:5432\n1 rule, 0 errors, 0 warnings\n",
     0},
    {"invalid UTF-8",
     l + " ex\xFF"
         "ample:80\n",
     f +
         "1: warning: invalid UTF-8: the forwarder reads each bad byte as U+FFFD; save the file "
         "as UTF-8\n" +
         f +
         "1: note: rule 1: 127.0.0.1:8080 ----> \"ex\xEF\xBF\xBD"
         "ample:80\"\n" +
         f +
         "1: warning: the target \"ex\xEF\xBF\xBD"
         "ample:80\": the host holds characters that no host "
         "name has; its lookup will likely fail\n"
         "1 rule, 0 errors, 2 warnings\n",
     0},

    // Rules among each other.
    {"the same listen address twice",
     l + " 10.0.0.5:80\n:8080 10.0.0.6:80\n127.0.0.1:08080 10.0.0.7:80\n",
     f + "1: " + ruleLine + f + "2: note: rule 2: :8080 ----> 10.0.0.6:80\n" + f +
         "2: error: listens on the same address as rule 1 (line 1): one of the two will fail to "
         "listen\n" +
         f + "3: note: rule 3: 127.0.0.1:08080 ----> 10.0.0.7:80\n" + f +
         "3: error: listens on the same address as rule 1 (line 1): one of the two will fail to "
         "listen\n"
         "3 rules, 2 errors, 0 warnings\n",
     1},
    {"a forwarding loop and a chain",
     "127.0.0.1:9000 127.0.0.1:9001\n:9001 :9000\n127.0.0.1:9002 127.0.0.1:9001\n",
     f + "1: note: rule 1: 127.0.0.1:9000 ----> 127.0.0.1:9001\n" + f +
         "1: error: forwarding loop: rule 1 -> rule 2 -> rule 1; the forwarder refuses its "
         "connections\n" +
         f + "2: note: rule 2: :9001 ----> :9000\n" + f +
         "2: error: forwarding loop: rule 2 -> rule 1 -> rule 2; the forwarder refuses its "
         "connections\n" +
         f + "3: note: rule 3: 127.0.0.1:9002 ----> 127.0.0.1:9001\n" + f +
         "3: note: the target is where rule 2 (line 2) listens: connections go on through that "
         "rule\n"
         "3 rules, 2 errors, 0 warnings\n",
     1},
    {"a rule to itself", "127.0.0.1:9000 127.0.0.1:9000\n",
     f + "1: note: rule 1: 127.0.0.1:9000 ----> 127.0.0.1:9000\n" + f +
         "1: error: forwarding loop: rule 1 -> rule 1; the forwarder refuses its connections\n"
         "1 rule, 1 error, 0 warnings\n",
     1},
    {"one bad rule among good ones", l + " " + t + "\n" + l + "\t" + t + "\n",
     f + "1: " + ruleLine + f +
         "2: error: not a rule (1 field, a rule has 2): a tab between the addresses; use one "
         "space\n"
         "1 rule, 1 error, 0 warnings\n",
     1},
};

TEST(Check, EachLineOfATableOfRuleFiles) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = check(c.content);
    EXPECT_EQ(got.text, c.findings);
    EXPECT_EQ(got.status, c.status);
  }
}

// The rules the check reports are the forwarder's, whatever the findings.
TEST(Check, ReportsTheForwardersRules) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Report report = checkRules(c.content, Probes{});
    const app::Rules rules = app::parseRules(c.content);
    ASSERT_EQ(report.rules.size(), rules.listenAddrs.size());
    for (std::size_t i = 0; i < report.rules.size(); ++i) {
      EXPECT_EQ(report.rules[i].listen, rules.listenAddrs[i]);
      EXPECT_EQ(report.rules[i].target, rules.targetAddrs[i]);
    }
  }
}

TEST(Check, FileSavedAsUtf16OrUtf32) {
  // "127.0.0.1:8080 10.0.0.5:80\r\n" as PowerShell 5.1's > writes it (UTF-16 LE with its mark).
  std::string utf16 = "\xFF\xFE";
  for (const char c : l + " " + t + "\r\n") {
    utf16 += c;
    utf16 += '\0';
  }
  const auto got = check(utf16);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(
      got.text.substr(0, got.text.find('\n') + 1),
      f + "1: warning: the file is UTF-16 (it begins with FF FE), as PowerShell 5.1's > and "
          "Notepad's \"Unicode\" write it, but the forwarder reads UTF-8: save it as UTF-8\n");
  EXPECT_NE(got.text.find(f + "1: note: rule 1: \"\xEF\xBF\xBD\xEF\xBF\xBD"
                              "1\\x002\\x007"),
            std::string::npos)
      << got.text;
  EXPECT_NE(got.text.find(f +
                          "1: error: the listen address holds NUL bytes, as a file saved as "
                          "UTF-16 or UTF-32 does\n" +
                          f + "1: error: the target holds NUL bytes"),
            std::string::npos)
      << got.text;
  EXPECT_NE(got.text.find(f + "2: error: not a rule (1 field, a rule has 2): NUL bytes, as a file "
                              "saved as UTF-16 or UTF-32 holds\n"),
            std::string::npos)
      << got.text;

  const struct {
    std::string start;
    std::string said;
  } marks[] = {{"\xFE\xFF", "UTF-16 (it begins with FE FF)"},
               {std::string("\xFF\xFE\0\0", 4), "UTF-32 (it begins with FF FE 00 00)"},
               {std::string("\0\0\xFE\xFF", 4), "UTF-32 (it begins with 00 00 FE FF)"}};
  for (const auto& m : marks) {
    const auto text = check(m.start + "a:1 b:2\n").text;
    EXPECT_EQ(text.substr(0, text.find(',')), f + "1: warning: the file is " + m.said) << text;
  }
}

TEST(Check, ListenPortsBelowTheUnprivilegedStart) {
  const auto got = check("127.0.0.1:80 " + t + "\n:1023 " + t + "\n:1024 " + t + "\n", 1024);
  const std::string warning =
      ": listening on it needs CAP_NET_BIND_SERVICE, which this process lacks (the packaged "
      "service has it)\n";
  EXPECT_EQ(got.text, f + "1: note: rule 1: 127.0.0.1:80 ----> 10.0.0.5:80\n" + f +
                          "1: warning: port 80 is below 1024" + warning + f +
                          "2: note: rule 2: :1023 ----> 10.0.0.5:80\n" + f +
                          "2: warning: port 1023 is below 1024" + warning + f +
                          "3: note: rule 3: :1024 ----> 10.0.0.5:80\n"
                          "3 rules, 0 errors, 2 warnings\n");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(check("127.0.0.1:80 " + t + "\n", 0).text.find("warning:"), std::string::npos);
}

TEST(Check, ErrorsOnlyAndJson) {
  const std::string content = "# rules\n" + l + " " + t + "\n" + l + "\t" + t + "\n";
  const Report report = checkRules(content, Probes{});
  EXPECT_EQ(textReport(report, "x.conf", true),
            "x.conf:3: error: not a rule (1 field, a rule has 2): a tab between the addresses; "
            "use one space\n");
  EXPECT_EQ(jsonReport(report, "x.conf"),
            "{\"file\":\"x.conf\",\"rules\":[{\"line\":2,\"listen\":\"127.0.0.1:8080\","
            "\"target\":\"10.0.0.5:80\",\"usable\":true}],\"findings\":["
            "{\"line\":1,\"level\":\"note\",\"text\":\"comment, ignored\"},"
            "{\"line\":2,\"level\":\"note\",\"text\":\"rule 1: 127.0.0.1:8080 ----> 10.0.0.5:80\"},"
            "{\"line\":3,\"level\":\"error\",\"text\":\"not a rule (1 field, a rule has 2): a tab "
            "between the addresses; use one space\"}],\"errors\":1,\"warnings\":0,\"status\":1}\n");
  const Report none = checkRules("", Probes{});
  EXPECT_NE(jsonReport(none, "a\"b")
                .find("{\"file\":\"a\\\"b\",\"rules\":[],\"findings\":[{"
                      "\"line\":null,\"level\":\"error\""),
            std::string::npos);
}

TEST(Check, LookupsAndBindsOnlyWhenAsked) {
  int lookups = 0;
  int binds = 0;
  Probes probes;
  const std::string content = "localhost:8080 db.example:5432\n127.0.0.1:9 10.0.0.5:80\n";
  EXPECT_EQ(exitStatus(checkRules(content, probes)), 0);
  probes.resolve = [&](std::string_view op, const forward::HostName& name) -> forward::Endpoints {
    ++lookups;
    if (name.host == "db.example") return std::string("dial tcp: lookup db.example: no such host");
    EXPECT_EQ(op, "listen");
    return std::vector{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), name.port)};
  };
  probes.bind = [&](const std::string& addr) -> std::optional<std::string> {
    ++binds;
    if (addr == "127.0.0.1:9") return "listen tcp 127.0.0.1:9: bind: address already in use";
    return std::nullopt;
  };
  const auto report = checkRules(content, probes);
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(binds, 2);
  EXPECT_EQ(textReport(report, "c", true),
            "c:1: error: the target db.example:5432 does not resolve: dial tcp: lookup db.example: "
            "no such host\n"
            "c:2: error: cannot listen: listen tcp 127.0.0.1:9: bind: address already in use\n");
  EXPECT_EQ(exitStatus(report), 1);
}

}  // namespace
}  // namespace pf::check
