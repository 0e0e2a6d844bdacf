/*
 * Translates between the library's field tables and FieldTable. Reading copies keys and texts into
 * strings of their own, so the result does not depend on the library's buffers; AmqpTableView goes
 * the other way and points into the FieldTable. The lookups match on key and kind together.
 */
#include "queue/field_table.h"

#include "queue/amqp_util.h"

namespace whk {

std::optional<int64_t> FieldInt(const FieldTable& table, std::string_view key) {
  for (const auto& [name, value] : table) {
    // A matching key with another kind does not end the search, so the first entry that fits both
    // wins. A bool is not taken as an integer.
    if (name == key && std::holds_alternative<int64_t>(value)) return std::get<int64_t>(value);
  }
  return std::nullopt;
}

std::optional<std::string> FieldText(const FieldTable& table, std::string_view key) {
  for (const auto& [name, value] : table) {
    if (name == key && std::holds_alternative<std::string>(value)) {
      return std::get<std::string>(value);
    }
  }
  return std::nullopt;
}

std::vector<std::string> DeathQueuesOf(const amqp_table_t& headers) {
  std::vector<std::string> queues;
  for (int i = 0; i < headers.num_entries; ++i) {
    const amqp_table_entry_t& entry = headers.entries[i];
    // Works on the raw table because FromAmqpTable drops arrays, and with them "x-death".
    if (FromAmqpBytes(entry.key) != "x-death" || entry.value.kind != AMQP_FIELD_KIND_ARRAY) {
      continue;
    }
    const amqp_array_t& deaths = entry.value.value.array;
    for (int d = 0; d < deaths.num_entries; ++d) {
      if (deaths.entries[d].kind != AMQP_FIELD_KIND_TABLE) continue;
      const std::optional<std::string> queue =
          FieldText(FromAmqpTable(deaths.entries[d].value.table), "queue");
      // Order and duplicates are kept: a queue named in two records appears twice.
      if (queue) queues.push_back(*queue);
    }
  }
  return queues;
}

FieldTable FromAmqpTable(const amqp_table_t& table) {
  FieldTable out;
  for (int i = 0; i < table.num_entries; ++i) {
    const amqp_table_entry_t& entry = table.entries[i];
    std::string key = FromAmqpBytes(entry.key);
    const amqp_field_value_t& v = entry.value;
    switch (v.kind) {
      case AMQP_FIELD_KIND_BOOLEAN:
        // amqp_boolean_t is an int; the comparison gives a real bool, which selects the variant's
        // bool alternative.
        out.emplace_back(std::move(key), v.value.boolean != 0);
        break;
      case AMQP_FIELD_KIND_I8:
        out.emplace_back(std::move(key), int64_t{v.value.i8});
        break;
      case AMQP_FIELD_KIND_U8:
        out.emplace_back(std::move(key), int64_t{v.value.u8});
        break;
      case AMQP_FIELD_KIND_I16:
        out.emplace_back(std::move(key), int64_t{v.value.i16});
        break;
      case AMQP_FIELD_KIND_U16:
        out.emplace_back(std::move(key), int64_t{v.value.u16});
        break;
      case AMQP_FIELD_KIND_I32:
        out.emplace_back(std::move(key), int64_t{v.value.i32});
        break;
      case AMQP_FIELD_KIND_U32:
        // Widening to 64 bits keeps the value: 4294967295 stays positive.
        out.emplace_back(std::move(key), int64_t{v.value.u32});
        break;
      case AMQP_FIELD_KIND_I64:
        out.emplace_back(std::move(key), v.value.i64);
        break;
      case AMQP_FIELD_KIND_UTF8:
      case AMQP_FIELD_KIND_BYTES:
        out.emplace_back(std::move(key), FromAmqpBytes(v.value.bytes));
        break;
      // Unsigned 64-bit integers also end here, so FieldInt finds nothing for them.
      default:
        break;
    }
  }
  return out;
}

AmqpTableView::AmqpTableView(const FieldTable& table) {
  entries_.reserve(table.size());
  // Must bind by reference: the entries keep pointers to the key and text bytes, and a loop copy
  // would leave them dangling.
  for (const auto& [key, value] : table) {
    amqp_table_entry_t entry{};
    entry.key = AmqpBytes(key);
    if (const bool* flag = std::get_if<bool>(&value)) {
      entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
      entry.value.value.boolean = *flag ? 1 : 0;
    } else if (const int64_t* number = std::get_if<int64_t>(&value)) {
      entry.value.kind = AMQP_FIELD_KIND_I64;
      entry.value.value.i64 = *number;
    } else {
      entry.value.kind = AMQP_FIELD_KIND_UTF8;
      entry.value.value.bytes = AmqpBytes(std::get<std::string>(value));
    }
    entries_.push_back(entry);
  }
}

}  // namespace whk
