/*
 * Checks the address helpers with tables of accepted and refused texts. Splitting is lenient and
 * yields a host even when the port is bad, whereas the predicates that follow are strict and judge
 * the whole text. The two loopback checks differ on purpose in what they accept: one takes a few
 * exact names, the other numeric addresses.
 */
#include "http/host_port.h"

#include <vector>

#include <gtest/gtest.h>

namespace zelvoh::http {
namespace {

TEST(HostPort, SplitsEveryFormOfAddress) {
  // The host and port are expected for bad input too. "localhost:65536" exceeds 16 bits and gives
  // host "localhost", an empty port and an error; "[::1" has no closing bracket, so the whole text
  // is the host.
  struct Case {
    std::string text, host, port;
    bool bad;
  } cases[] = {
      {"localhost", "localhost", "", false},
      {"localhost:8972", "localhost", "8972", false},
      {"127.0.0.1", "127.0.0.1", "", false},
      {"10.0.0.7:443", "10.0.0.7", "443", false},
      {"[::1]", "::1", "", false},
      {"[::1]:5000", "::1", "5000", false},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", false},
      {"::1", "::1", "", false},  // bare IPv6: no port possible
      {"2001:db8::7", "2001:db8::7", "", false},
      {"shop.example.com:65535", "shop.example.com", "65535", false},
      {"h:0", "h", "0", false},
      {"", "", "", false},
      // Missing and bad ports: the host is still read.
      {"localhost:", "localhost", "", true},
      {"localhost:65536", "localhost", "", true},
      {"localhost:83536", "localhost", "", true},
      {"localhost:123456", "localhost", "", true},
      {"localhost:80x", "localhost", "", true},
      {"localhost:-1", "localhost", "", true},
      {"file://", "file", "", true},
      {"[::1]:", "::1", "", true},
      {"[::1]x", "::1", "", true},
      {"[::1]:http", "::1", "", true},
      {"[::1", "[::1", "", true},
  };
  for (const auto& c : cases) {
    auto [hp, err] = SplitHostPort(c.text);
    EXPECT_EQ(hp.Host, c.host) << c.text;
    EXPECT_EQ(hp.Port, c.port) << c.text;
    EXPECT_EQ(bool(err), c.bad) << c.text << " " << err.Text();
    // HostOf reports no error but must find the same host, also in the rows with a bad port.
    EXPECT_EQ(HostOf(c.text), c.host) << c.text;
  }
}

TEST(HostPort, BracketsOnlyIPv6AndKnowsLoopbackNames) {
  EXPECT_EQ(BracketedHost("::1"), "[::1]");
  EXPECT_EQ(BracketedHost("shop.example"), "shop.example");
  EXPECT_EQ(BracketedHost("10.0.0.1"), "10.0.0.1");
  for (std::string host : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(IsLoopbackHost(host)) << host;
  // The comparison is exact: brackets, capitals, a longer name that starts with "localhost" and
  // other 127.x addresses all fail.
  for (std::string host : {"[::1]", "localhost.evil.example", "127.0.0.2", "LOCALHOST", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(HostPort, IPAddressesAreBareLiterals) {
  for (std::string text : {"127.0.0.1", "203.0.113.7", "::1", "2001:db8::7", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(IsIPAddress(text)) << text;
  }
  // The last entry needs its explicit length of 10 to keep the zero byte and the x. Built from a
  // plain literal it would end after 8 characters and be a valid address.
  for (const std::string& text : std::vector<std::string>{"", "[::1]", "10.0.0.1:80", " 10.0.0.1", "10.0.0.1\n",
                                                         "shop.example", "1.2.3", "256.1.1.1", "<html>",
                                                         std::string("10.0.0.1\0x", 10)}) {
    EXPECT_FALSE(IsIPAddress(text)) << text;
  }
}

TEST(HostPort, HostFieldsAreNamesOrAddressesWithAnOptionalPort) {
  for (std::string text : {"shop.example", "shop.example:8972", "localhost", "127.0.0.2:80", "[::1]", "[::1]:8972",
                           "[2001:db8::7]:443", "my_host-1.lan", "SHOP.Example."}) {
    EXPECT_TRUE(IsHostField(text)) << text;
  }
  for (const std::string& text : std::vector<std::string>{
           "a$(id)b", "a`id`b", "shop.example:80x", "shop.example:", ":80", "::1", "[::1", "[shop.example]",
           "[127.0.0.1]", "shop example", "a\"b", "a'b", "a/b", "a;b", "a@b", "a%41", std::string("a\0b", 3),
           "[::1]x", std::string(256, 'a')}) {
    EXPECT_FALSE(IsHostField(text)) << text;
  }
}

TEST(HostPort, LoopbackAddressesAreThoseOfTheLoopbackInterface) {
  for (std::string ip : {"127.0.0.1", "127.0.0.2", "127.255.255.254", "::1", "::ffff:127.0.0.1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(IsLoopbackAddress(ip)) << ip;
  }
  for (std::string ip : {"localhost", "", "[::1]", "10.0.0.1", "128.0.0.1", "::ffff:10.0.0.1", "::2", "0.0.0.0",
                         "::", "127.0.0.1:80", "1.127.0.0", "fe80::1"}) {
    EXPECT_FALSE(IsLoopbackAddress(ip)) << ip;
  }
}

}  // namespace
}  // namespace zelvoh::http
