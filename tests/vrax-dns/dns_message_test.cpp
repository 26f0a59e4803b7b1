/*
 * Checks the DNS wire format in both directions: reading a client's question, building responses
 * to it, building upstream queries and reading their answers. Messages are written as hex with
 * spaces between fields, and built messages are compared as hex, so a wrong byte can be read off.
 * The response tests parse the question first, because the builders take both the query bytes and
 * the parsed question. The parsers are also given cut and malformed messages, each with the
 * DnsError it must produce.
 */
#include "vrax-dns/wire/dns_message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.hpp"

namespace {

using support::hex;
using support::to_hex;
using vrax::Bytes;
using vrax::dns::DnsError;

// A query for "www.Example.COM" A IN, RD set, carrying an EDNS OPT record.
const std::string query_header = "1234 0100 0001 0000 0000 0001";
const std::string question_www = "03777777 074578616d706c65 03434f4d 00 0001 0001";
// Root name, type 41 (OPT), UDP payload size 4096 in the class field, then zero TTL and zero data
// length: 11 bytes in all.
const std::string opt_record = "00 0029 1000 00000000 0000";

Bytes query_with(const std::string& question) { return hex(query_header + question); }

// name_of builds an encoded name from label lengths ('a' bytes), with its zero byte.
std::string name_of(std::initializer_list<int> label_lengths) {
  std::string out;
  for (int n : label_lengths) {
    Bytes b{static_cast<std::uint8_t>(n)};
    b.insert(b.end(), static_cast<std::size_t>(n), 'a');
    out += to_hex(b);
  }
  return out + "00";
}

TEST(DnsParseQuestion, ReadsNameTypeClassAndEnd) {
  struct Case {
    std::string question;
    std::string name;
    std::uint16_t qtype;
  };
  // ASCII letters are lowered. A byte from 0x80 up is read as the code point of the same number
  // and becomes two UTF-8 bytes, so 0xFF turns into c3 bf.
  const Case cases[] = {
      {question_www + opt_record, "www.example.com", 1},
      {"03416243 024465 00 001c 0001", "abc.de", 28},
      {"00 000f 0001", "", 15},                     // the root
      {"03 61e95a 00 0001 0001", "a\xc3\xa9z", 1},  // 0xE9 is U+00E9
      {"02 80ff 00 0001 0001", "\xc2\x80\xc3\xbf", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    const auto msg = query_with(c.question);
    auto q = vrax::dns::parse_question(msg);
    ASSERT_TRUE(q) << to_string(q.error());
    EXPECT_EQ(q->name, c.name);
    EXPECT_EQ(q->qtype, c.qtype);
    EXPECT_EQ(q->qclass, 1);
    const auto without_opt =
        c.question.ends_with(opt_record) ? c.question.substr(0, c.question.size() - opt_record.size()) : c.question;
    EXPECT_EQ(q->end, 12 + hex(without_opt).size());
  }
}

TEST(DnsParseQuestion, RejectsMalformedNames) {
  struct Case {
    std::string question;
    DnsError error;
  };
  // The top two bits of a length byte select its kind: 11 is a pointer, refused in a question, and
  // 01 (0x40) or 10 (0xbf) is invalid. The 0x40 case has 64 bytes behind it, so it fails on the
  // bits and not for lack of data.
  const Case cases[] = {
      {"c00c 0001 0001", DnsError::CompressedQuestion},
      {"03777777 c00c 0001 0001", DnsError::CompressedQuestion},
      {"40" + std::string(128, 'a') + "00 0001 0001", DnsError::InvalidLabel},
      {"bf 00 0001 0001", DnsError::InvalidLabel},
      {"05 6162 ", DnsError::LabelPastEnd},
      {"03 616263", DnsError::LabelPastEnd},  // no terminating zero
      {"", DnsError::LabelPastEnd},
      {"01 61 00 0001 00", DnsError::QuestionTruncated},
      {"01 61 00", DnsError::QuestionTruncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    auto q = vrax::dns::parse_question(query_with(c.question));
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), c.error);
  }
  EXPECT_EQ(vrax::dns::parse_question(hex("1234 0100 0001 0000 0000")).error(), DnsError::ShortHeader);
}

TEST(DnsParseQuestion, NameLimitIs255EncodedLabelBytes) {
  struct Case {
    std::initializer_list<int> labels;
    bool ok;
  };
  // Each label costs its length plus one, and the closing zero is not counted: 3 * 64 + 62 = 254
  // for the first row, and 255 + 2 = 257 for the last.
  const Case cases[] = {
      {{63, 63, 63, 61}, true},   // 254 label bytes
      {{63, 63, 63, 62}, true},   // 255
      {{63, 63, 63, 63}, false},  // 256
      {{63, 63, 63, 62, 1}, false},
  };
  for (const auto& c : cases) {
    const auto q = vrax::dns::parse_question(query_with(name_of(c.labels) + "0001 0001"));
    EXPECT_EQ(q.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(q.error(), DnsError::NameTooLong);
    }
  }
}

TEST(DnsResponse, EmptyResponseCopiesIdRdAndQuestionButNotOpt) {
  const auto query = query_with(question_www + opt_record);
  const auto q = vrax::dns::parse_question(query);
  ASSERT_TRUE(q);
  // 8183 is response, RD and RA with code 3. The additional count drops to zero because the OPT
  // record is left out.
  EXPECT_EQ(to_hex(vrax::dns::build_empty_response(query, *q, vrax::dns::Rcode::NameError)),
            to_hex(hex("1234 8183 0001 0000 0000 0000" + question_www)));

  auto no_rd = query;
  // Clears the flag byte that holds RD. The layout is unchanged, so the earlier parse still fits.
  no_rd[2] = 0x00;
  EXPECT_EQ(to_hex(vrax::dns::build_empty_response(no_rd, *q, vrax::dns::Rcode::Refused)),
            to_hex(hex("1234 8085 0001 0000 0000 0000" + question_www)));
}

TEST(DnsResponse, AnswersPointAtTheQuestionName) {
  const auto query = query_with(question_www + opt_record);
  const auto q = vrax::dns::parse_question(query);
  ASSERT_TRUE(q);
  const vrax::Ipv4 v4[] = {{{198, 18, 0, 2}}, {{198, 18, 0, 3}}};
  // c00c is a pointer to offset 12, where the question name starts right after the header. 1e is
  // the TTL of 30, and c6120002 is 198.18.0.2.
  EXPECT_EQ(to_hex(vrax::dns::build_answer_response(query, *q, std::span(v4), 30)),
            to_hex(hex("1234 8180 0001 0002 0000 0000" + question_www +
                       "c00c 0001 0001 0000001e 0004 c6120002"
                       "c00c 0001 0001 0000001e 0004 c6120003")));

  vrax::Ipv6 v6{};
  v6.octets[15] = 1;
  // The address type sets the record type: 001c is written although the question asks for type 1.
  // The large TTL must go out unchanged.
  EXPECT_EQ(to_hex(vrax::dns::build_answer_response(query, *q, std::span(&v6, 1), 0xfffffffe)),
            to_hex(hex("1234 8180 0001 0001 0000 0000" + question_www +
                       "c00c 001c 0001 fffffffe 0010 00000000000000000000000000000001")));

  EXPECT_EQ(to_hex(vrax::dns::build_answer_response(query, *q, std::span<const vrax::Ipv4>{}, 30)),
            to_hex(hex("1234 8180 0001 0000 0000 0000" + question_www)));
}

TEST(DnsUpstreamQuery, EncodesLabelsAndRefusesNamesThatCannotBeSent) {
  auto q = vrax::dns::build_upstream_query("www.Example.com", 1, 0xbeef);
  ASSERT_TRUE(q);
  EXPECT_EQ(to_hex(*q), to_hex(hex("beef 0100 0001 0000 0000 0000 03777777 074578616d706c65"
                                   "03636f6d 00 0001 0001")));
  EXPECT_EQ(to_hex(*vrax::dns::build_upstream_query("a.b.", 28, 1)),
            to_hex(hex("0001 0100 0001 0000 0000 0000 0161 0162 00 001c 0001")));
  EXPECT_EQ(to_hex(*vrax::dns::build_upstream_query("", 1, 1)),
            to_hex(hex("0001 0100 0001 0000 0000 0000 00 0001 0001")));

  const std::string l63(63, 'x');
  // 254 characters of text, but 3 * 64 + 63 = 255 encoded bytes, the longest allowed. One more
  // character makes 256 while its label, at 63, is still legal.
  const std::string name255 = l63 + "." + l63 + "." + l63 + "." + std::string(62, 'x');
  EXPECT_TRUE(vrax::dns::build_upstream_query(name255, 1, 1));

  struct Case {
    std::string name;
    DnsError error;
  };
  const Case cases[] = {
      {"a..b", DnsError::EmptyLabel},         {".a", DnsError::EmptyLabel},
      {"a..", DnsError::EmptyLabel},          {std::string(64, 'x') + ".com", DnsError::LabelTooLong},
      {name255 + "x", DnsError::NameTooLong}, {name255 + ".x", DnsError::NameTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = vrax::dns::build_upstream_query(c.name, 1, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(DnsUpstreamQuery, ParsesBackAsItsOwnQuestion) {
  auto q = vrax::dns::build_upstream_query("Mixed.Case.Example", 28, 7);
  ASSERT_TRUE(q);
  auto parsed = vrax::dns::parse_question(*q);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "mixed.case.example");
  EXPECT_EQ(parsed->qtype, 28);
  EXPECT_EQ(parsed->end, q->size());
}

// A response for "a.b" A: a CNAME (owner name a pointer) then an A record
// whose owner name is written out, then a 16-byte A record that is skipped.
const std::string answer_header = "4242 8180 0001 0003 0000 0000";
const std::string answer_question = "0161 0162 00 0001 0001";
const std::string cname_record = "c00c 0005 0001 0000003c 0004 0163 c00c";
// The owner is c.b, not the asked a.b; the test below still expects this record, since type and
// length decide what is kept.
const std::string a_record = "0163 0162 00 0001 0001 0000003c 0004 0a000001";
const std::string odd_a_record = "c00c 0001 0001 0000003c 0010 00000000000000000000000000000001";

TEST(DnsUpstreamAnswers, KeepsOnlyRecordsOfTheAskedTypeAndLength) {
  const auto response = hex(answer_header + answer_question + cname_record + a_record + odd_a_record);
  auto a = vrax::dns::parse_upstream_answers(response, 1);
  ASSERT_TRUE(a) << to_string(a.error());
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].to_string(), "10.0.0.1");

  auto aaaa = vrax::dns::parse_upstream_answers(response, 28);
  ASSERT_TRUE(aaaa);
  EXPECT_TRUE(aaaa->empty());  // the 16-byte record has type A, not AAAA
}

TEST(DnsUpstreamAnswers, NoAnswersIsAnEmptyListWhateverFollows) {
  // The answer count is zero, so the trailing pointer does not matter; code 3 in the flags is not
  // an error here either.
  auto r = vrax::dns::parse_upstream_answers(hex("4242 8183 0001 0000 0000 0000 c00c"), 1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(DnsUpstreamAnswers, EveryTruncationFails) {
  const auto response = hex(answer_header + answer_question + cname_record + a_record + odd_a_record);
  for (std::size_t n = 0; n < response.size(); ++n) {
    SCOPED_TRACE(n);
    auto r = vrax::dns::parse_upstream_answers(vrax::ByteSpan(response).first(n), 1);
    ASSERT_FALSE(r);
    const auto question_end = 12 + hex(answer_question).size();
    // The question ends at 12 + 9 = 21: the header is short below 12, the name is cut for 12 to
    // 16, type or class for 17 to 20, and a record from 21 on. A cut between two records fails
    // too, since the header promises three.
    EXPECT_EQ(r.error(), n < 12                 ? DnsError::ShortHeader
                         : n < question_end - 4 ? DnsError::LabelPastEnd
                         : n < question_end     ? DnsError::QuestionTruncated
                                                : DnsError::RecordTruncated);
  }
}

TEST(DnsUpstreamAnswers, RejectsBadOwnerNamesAndBadQuestions) {
  EXPECT_EQ(vrax::dns::parse_upstream_answers(
                hex("4242 8180 0001 0001 0000 0000" + answer_question + "41 0001 0001 0000003c 0000"), 1)
                .error(),
            DnsError::InvalidLabel);
  EXPECT_EQ(vrax::dns::parse_upstream_answers(hex("4242 8180 0001 0001 0000 0000 c00c 0001 0001"), 1).error(),
            DnsError::CompressedQuestion);
}

TEST(DnsError, EveryVariantHasText) {
  // The list is kept by hand: a new DnsError is checked only once it is added here.
  for (auto e : {DnsError::ShortHeader, DnsError::CompressedQuestion, DnsError::InvalidLabel, DnsError::LabelPastEnd,
                 DnsError::NameTooLong, DnsError::QuestionTruncated, DnsError::RecordTruncated, DnsError::EmptyLabel,
                 DnsError::LabelTooLong}) {
    EXPECT_FALSE(to_string(e).empty());
    EXPECT_NE(to_string(e), "unknown DNS error");
  }
}

}  // namespace
