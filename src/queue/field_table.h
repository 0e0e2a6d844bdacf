// FieldTable: the AMQP field tables this client sends and reads (queue arguments, message
// headers), limited to the value kinds it uses: booleans, integers and texts.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace whk {

using FieldValue = std::variant<bool, int64_t, std::string>;
// Entries in the order they are sent; keys are unique by the caller's choice.
using FieldTable = std::vector<std::pair<std::string, FieldValue>>;

// The value of `key`, if present and of the asked kind.
std::optional<int64_t> FieldInt(const FieldTable& table, std::string_view key);
std::optional<std::string> FieldText(const FieldTable& table, std::string_view key);

// Reads the boolean, integer and text entries of a received table; entries of other kinds
// (arrays, nested tables, floats, timestamps) are skipped.
FieldTable FromAmqpTable(const amqp_table_t& table);

// The "queue" texts of the entries of a received headers table's "x-death" array (the
// broker's record of where a message was dead-lettered from, newest first); entries of other
// shapes are skipped.
std::vector<std::string> DeathQueuesOf(const amqp_table_t& headers);

// An amqp_table_t view of a FieldTable for one library call: booleans as 't', integers as
// 'l' (64-bit signed), texts as 'S'. The FieldTable must outlive the view.
class AmqpTableView {
 public:
  explicit AmqpTableView(const FieldTable& table);
  AmqpTableView(const AmqpTableView&) = delete;
  AmqpTableView& operator=(const AmqpTableView&) = delete;

  amqp_table_t table() { return amqp_table_t{static_cast<int>(entries_.size()), entries_.data()}; }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

}  // namespace whk
