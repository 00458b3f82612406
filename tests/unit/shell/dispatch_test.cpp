// The command dispatcher: names, argument decoding and its rejection texts, reply forms.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "dispatch_call.h"
#include "fake_desktop.h"
#include "records/json.h"
#include "shell/commands/dispatch.h"

namespace {

// When known is false the dispatcher had no such command, and ok and text stay at their defaults.
struct Outcome {
  bool known = false;
  bool ok = false;
  std::string text;
};

// Dispatches one call given as JSON arguments and waits for its single answer.
Outcome call(const std::string& name, const std::string& args_json = "{}",
             commands::Desktop& desktop = shelltest::quiet_desktop()) {
  // call_command waits up to ten seconds for the reply; the answers counter then shows whether the
  // answer came once, never or more than once.
  shelltest::Answer a = shelltest::call_command(name, args_json, std::chrono::seconds(10), desktop);
  Outcome out;
  out.known = a.known;
  // An unknown command has no reply to check, so only known is set.
  if (!out.known) return out;
  EXPECT_TRUE(a.answered) << name;
  EXPECT_EQ(a.answers->load(), 1) << name;
  out.ok = a.ok;
  out.text = a.text;
  return out;
}

// The commands and their argument keys are the ones of the shared contract (tests/fixtures/bridge), which the
// interface's own tests check its calls against.
TEST(ShellDispatch, KnowsExactlyTheCommandsOfTheContract) {
  // The contract file is read whole in binary mode, so its bytes reach the JSON parser unchanged.
  std::ifstream in(std::string(QUENLOR_FIXTURES) + "/bridge/contract.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = json::parse(text.str());
  ASSERT_TRUE(doc.ok()) << doc.error();
  const json::Value* commands = doc.value().find("commands");
  ASSERT_NE(commands, nullptr);
  std::vector<std::string> contract, ours;
  // Each command is flattened to its name followed by its keys with a trailing comma, e.g. a
  // command x with keys a and b becomes "x(a,b,)". Comparing these strings therefore checks the
  // names, the keys and their order.
  for (const auto& c : commands->as_array()) {
    std::string line = c.find("name")->as_string() + "(";
    for (const auto& k : c.find("args")->as_array()) line += k.as_string() + ",";
    contract.push_back(line + ")");
  }
  for (const auto& shape : dispatch::command_shapes()) {
    std::string line = std::string(shape.name) + "(";
    for (auto k : shape.keys) line += std::string(k) + ",";
    ours.push_back(line + ")");
  }
  // Comparing the vectors also requires the commands to come in the contract's order.
  EXPECT_EQ(ours, contract);
  const auto names = dispatch::command_names();
  // command_names must give one name for each shape.
  ASSERT_EQ(names.size(), ours.size());
  // Names are matched exactly: a change of case, a trailing blank, a cut name, the empty name and
  // a plugin-style name are all unknown.
  for (const char* unknown : {"Mail_list", "mail_list ", "mail_lis", "", "plugin:app|version"}) {
    auto o = call(unknown);
    EXPECT_FALSE(o.known) << unknown;
  }
  // The not-found text quotes the name exactly as it was given.
  EXPECT_EQ(dispatch::not_found_text("Mail_list"), "Command Mail_list not found");
}

// Every rejection reads "invalid args `key` for command `name`: " and then a reason: a missing
// required key, a wrong type with the value shown, a negative integer against u64, or a field
// missing inside a nested struct.
TEST(ShellDispatch, RejectsArgumentsThatDoNotDecode) {
  struct Case {
    const char* name;
    const char* args;
    const char* text;
  } cases[] = {
      {"mail_list", R"({"accountId":"a"})",
       "invalid args `folder` for command `mail_list`: command mail_list missing required key folder"},
      {"accounts_update", R"({"patch":5})",
       "invalid args `id` for command `accounts_update`: command accounts_update missing required key id"},
      {"accounts_update", R"({"id":"x","patch":5})",
       "invalid args `patch` for command `accounts_update`: invalid type: integer `5`, expected struct "
       "AccountUpdate"},
      {"mail_folders", R"({"accountId":"a","cachedOnly":"yes"})",
       "invalid args `cachedOnly` for command `mail_folders`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"set_unread", R"({"count":2.5})",
       "invalid args `count` for command `set_unread`: invalid type: floating point `2.5`, expected i64"},
      {"mail_save_attachment", R"({"message":{"accountId":"a","folder":"INBOX","uid":1},"index":-1})",
       "invalid args `index` for command `mail_save_attachment`: invalid value: integer `-1`, expected u64"},
      {"mail_get", R"({"message":{"accountId":"a","folder":"INBOX"}})",
       "invalid args `message` for command `mail_get`: missing field `uid`"},
      {"accounts_remove", R"({"id":null})",
       "invalid args `id` for command `accounts_remove`: invalid type: null, expected a string"},
      {"confirm", R"({"text":"t","ok":"o"})",
       "invalid args `cancel` for command `confirm`: command confirm missing required key cancel"},
      {"accounts_list", "[1,2]", nullptr},  // not an object: no keys, and accounts_list needs none
      {"drafts_save_local", "[]",
       "invalid args `draft` for command `drafts_save_local`: command drafts_save_local missing required key "
       "draft"},
  };
  // Each case must be a known command; a null text only requires that much and leaves the answer
  // unchecked.
  for (const auto& c : cases) {
    auto o = call(c.name, c.args);
    ASSERT_TRUE(o.known) << c.name;
    // The accounts_list case with array arguments ends here, since that command needs no keys.
    if (!c.text) continue;
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(o.text, c.text) << c.name << " " << c.args;
  }
}

// An id or name past 4096 bytes is refused before any body runs (the secret store's bus would not carry a
// huge one), and a rejected long value is echoed only in part.
TEST(ShellDispatch, RefusesOversizedIdsAndNamesAndCutsEchoedValues) {
  // huge is 40 MiB (40 << 20 bytes), limit is exactly 4096 bytes and big is one byte over it.
  const std::string huge(40u << 20, 'a');
  const std::string limit(4096, 'a');
  const std::string big(4097, 'a');
  // ref_big is a message reference whose folder is over the limit; it is nested in mail_get and
  // inside the mail_bulk list.
  const std::string ref_big = R"({"accountId":"a","folder":")" + big + R"(","uid":1})";
  struct Case {
    const char* name;
    std::string args;
    const char* key;  // nullptr: accepted
    std::size_t length = 0;
  } cases[] = {
      {"accounts_remove", R"({"id":")" + huge + R"("})", "id", huge.size()},
      {"accounts_update", R"({"id":"x","patch":{"name":")" + big + R"("}})", "patch", big.size()},
      {"mail_list", R"({"accountId":"a","folder":")" + big + R"("})", "folder", big.size()},
      {"mail_get", R"({"message":)" + ref_big + "}", "message", big.size()},
      {"mail_bulk",
       R"({"messages":[{"accountId":"a","folder":"INBOX","uid":1},)" + ref_big +
           R"(],"action":{"kind":"seen","value":true}})",
       "messages", big.size()},
      {"mail_bulk", R"({"messages":[],"action":{"kind":"move","target":")" + big + R"("}})", "action",
       big.size()},
      {"mail_undo", R"({"opId":")" + big + R"("})", "opId", big.size()},
      {"drafts_save_local",
       R"({"draft":{"id":")" + big +
           R"(","accountId":"a","from":"","to":[],"cc":[],"bcc":[],)"
           R"("subject":"","html":"","attachments":[],"updatedAt":0}})",
       "draft", big.size()},
      {"mail_undo", R"({"opId":")" + limit + R"("})", nullptr},
      {"contacts_suggest", R"({"query":")" + big + R"("})", nullptr},  // a query is no id
  };
  // SCOPED_TRACE adds the command and key to every failure in this pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.key ? c.key : "accepted"));
    auto o = call(c.name, c.args);
    ASSERT_TRUE(o.known);
    if (!c.key) {
      // An accepted value may still fail in the body; only an argument rejection is ruled out, and
      // the message shows at most 200 characters of the text.
      EXPECT_EQ(o.text.find("invalid args"), std::string::npos) << o.text.substr(0, 200);
      continue;
    }
    EXPECT_FALSE(o.ok);
    // The length reported is that of the oversized value itself, not of the JSON around it, e.g.
    // 4097 for big even when it sits inside message, action or draft.
    EXPECT_EQ(o.text, "invalid args `" + std::string(c.key) + "` for command `" + c.name +
                          "`: invalid length " + std::to_string(c.length) +
                          ", expected an id or name of at most 4096 bytes");
  }
  // A 40 MiB string of the wrong type is rejected for its type, and the echo keeps only its first
  // 100 bytes followed by an ellipsis.
  auto wrong = call("mail_folders", R"({"accountId":"a","cachedOnly":")" + huge + R"("})");
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.text, "invalid args `cachedOnly` for command `mail_folders`: invalid type: string \"" +
                            std::string(100, 'a') + "\u2026\", expected a boolean");
}

// A missing optional key, a null one and unknown extra keys all decode and reach the body.
TEST(ShellDispatch, OptionalArgumentsAndExtraKeysDecode) {
  // These reach the body: an unknown account without the flag, the (empty) cached list with it.
  for (const char* args :
       {R"({"accountId":"nobody"})", R"({"accountId":"nobody","cachedOnly":null,"x":[1]})"}) {
    auto o = call("mail_folders", args);
    EXPECT_TRUE(o.ok) << args;
    // ok is true because the command ran; the failure noAccount travels inside the reply's own
    // JSON.
    EXPECT_EQ(o.text, R"({"ok":false,"error":"noAccount"})") << args;
  }
  // With cachedOnly true the same unknown account gets an empty list instead of noAccount.
  EXPECT_EQ(call("mail_folders", R"({"accountId":"nobody","cachedOnly":true})").text,
            R"({"ok":true,"data":[]})");
  auto search = call("mail_search", R"({"accountId":"a","folder":"INBOX","query":"x"})");
  EXPECT_TRUE(search.ok);
  EXPECT_EQ(search.text, R"({"ok":false,"error":"noAccount"})");
  auto negative = call("set_unread", R"({"count":-4})");
  // A negative unread count passes decoding; rfind at position 0 checks only that the text does
  // not begin with "invalid args".
  EXPECT_EQ(negative.text.rfind("invalid args", 0), std::string::npos) << negative.text;
}

// An unknown id answers before any connection or secret is touched; the password is never echoed.
TEST(ShellDispatch, SettingThePasswordOfAnUnknownAccountAnswersNoAccount) {
  auto o = call("accounts_set_password", R"({"id":"nobody","password":"s3cret"})");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.text, R"({"ok":false,"error":"noAccount"})");
}

TEST(ShellDispatch, RepliesInTheCommandsForm) {
  shelltest::FakeDesktop desktop;
  desktop.queue_mailto("mailto:a@example.org");
  desktop.queue_mailto("MAILTO:B@example.org");
  // Unknown keys are ignored, and the queued links come back in queue order and in their written
  // case; the second take gives "[]", so taking empties the queue.
  auto taken = call("take_mailto", R"({"unused":1})", desktop);
  EXPECT_TRUE(taken.ok);
  EXPECT_EQ(taken.text, R"(["mailto:a@example.org","MAILTO:B@example.org"])");
  EXPECT_EQ(call("take_mailto", "{}", desktop).text, "[]");

  // Two flush_ops calls run at once on separate threads, and each must get exactly one answer,
  // null.
  auto f1 = std::async(std::launch::async, [] { return call("flush_ops"); });
  auto f2 = std::async(std::launch::async, [] { return call("flush_ops"); });
  for (auto* f : {&f1, &f2}) {
    auto o = f->get();
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.text, "null");
  }
}

// A resolver that is moved and then destroyed without answering calls its callback once with false
// and a fixed text; the count of 1 shows the moved-from resolver adds no second call.
TEST(ShellDispatch, AResolverDroppedWithoutAnswerRejects) {
  bool ok = true;
  std::string text;
  int calls = 0;
  {
    dispatch::Resolver r([&](bool o, std::string t) {
      ++calls;
      ok = o;
      text = std::move(t);
    });
    dispatch::Resolver moved(std::move(r));
  }
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "command ended without a reply");
}

}  // namespace
