// The bridge contract, core side: every record the interface and the core exchange reads from the shared
// sample in tests/fixtures/bridge/contract.json and writes back exactly as it stands there (same keys, same
// order, same kinds of value). The interface's tests read the same file, so a key renamed or added on one
// side only fails on both.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "records/error.h"
#include "records/json.h"
#include "records/model.h"

namespace {

json::Value contract() {
  std::ifstream in(std::string(QUENLOR_FIXTURES) + "/bridge/contract.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  return parsed.ok() ? parsed.value() : json::Value();
}

// The sample read as T and written again must be the sample itself.
template <class T>
void round_trip(const json::Value& sample, const std::string& name) {
  SCOPED_TRACE(name);
  auto read = json::read_value<T>(sample);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(json::write(read.value()), json::write(sample));
}

template <class T>
void record(const json::Value& records, const std::string& name, int& seen) {
  const json::Value* sample = records.find(name);
  ASSERT_NE(sample, nullptr) << "no sample of " << name;
  ++seen;
  round_trip<T>(*sample, name);
}

TEST(BridgeContract, EveryRecordWritesBackAsTheSharedSample) {
  const json::Value doc = contract();
  const json::Value* records = doc.find("records");
  ASSERT_NE(records, nullptr);
  int seen = 0;
  record<model::Settings>(*records, "Settings", seen);
  record<model::SettingsPatch>(*records, "SettingsPatch", seen);
  record<model::ServerSettings>(*records, "ServerSettings", seen);
  record<model::Identity>(*records, "Identity", seen);
  record<model::Address>(*records, "Address", seen);
  record<model::Account>(*records, "Account", seen);
  record<model::AccountInput>(*records, "AccountInput", seen);
  record<model::AccountUpdate>(*records, "AccountUpdate", seen);
  record<model::MessageRef>(*records, "MessageRef", seen);
  record<model::Folder>(*records, "Folder", seen);
  record<model::MessageSummary>(*records, "MessageSummary", seen);
  record<model::MessagePage>(*records, "MessagePage", seen);
  record<model::AttachmentInfo>(*records, "AttachmentInfo", seen);
  record<model::MessageDetail>(*records, "MessageDetail", seen);
  record<model::AttachmentSource>(*records, "AttachmentSource", seen);
  record<model::OutgoingAttachment>(*records, "OutgoingAttachment", seen);
  record<model::Draft>(*records, "Draft", seen);
  record<model::Contact>(*records, "Contact", seen);
  record<model::ListOptions>(*records, "ListOptions", seen);
  record<model::PendingOp>(*records, "PendingOp", seen);
  record<model::Undone>(*records, "Undone", seen);
  // A sample nobody reads would hide a record that one side dropped.
  EXPECT_EQ(static_cast<std::size_t>(seen), records->as_object().size());
}

TEST(BridgeContract, EveryVariantOfTheTaggedRecords) {
  const json::Value doc = contract();
  const json::Value* variants = doc.find("variants");
  ASSERT_NE(variants, nullptr);
  ASSERT_EQ(variants->as_object().size(), 2u);
  const json::Value* bulk = variants->find("BulkAction");
  const json::Value* events = variants->find("MailEvent");
  ASSERT_TRUE(bulk && events);
  for (const auto& sample : bulk->as_array()) round_trip<model::BulkAction>(sample, json::write(sample));
  for (const auto& sample : events->as_array()) round_trip<model::MailEvent>(sample, json::write(sample));
  // One sample per kind: the interface checks its own tags against the same lists.
  EXPECT_EQ(bulk->as_array().size(), 7u);
  EXPECT_EQ(events->as_array().size(), 5u);
}

TEST(BridgeContract, ErrorCodesAreTheSharedList) {
  const json::Value doc = contract();
  const json::Value* codes = doc.find("errorCodes");
  ASSERT_NE(codes, nullptr);
  std::vector<std::string> shared;
  for (const auto& c : codes->as_array()) shared.push_back(c.as_string());
  std::vector<std::string> ours(std::begin(error::kCodeJsonNames), std::end(error::kCodeJsonNames));
  EXPECT_EQ(shared, ours);
}

}  // namespace
