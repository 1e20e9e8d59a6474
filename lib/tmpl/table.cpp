#include "lib/tmpl/table.hpp"

namespace kolvarine::tmpl {

ojson RowList::to_json() const {
  ojson out = ojson::array();
  for (std::size_t i = 0; i < size(); ++i) out.push_back(table_->row_json(at(i)));
  return out;
}

Table::Table(std::vector<std::string> columns) {
  columns_.reserve(columns.size());
  for (auto& name : columns) {
    // A repeated name keeps only its first column, as a row object would.
    if (find(name)) continue;
    columns_.push_back(Column{std::move(name), false, {}, {}, {}, {}, {}});
  }
}

std::optional<std::size_t> Table::find(std::string_view name) const {
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    if (columns_[c].name == name) return c;
  }
  return std::nullopt;
}

void Table::reserve(std::size_t rows) {
  for (auto& c : columns_) {
    if (c.list)
      c.lists.reserve(rows);
    else
      c.values.reserve(rows);
  }
}

std::size_t Table::add_row() {
  for (auto& c : columns_) {
    if (c.list)
      c.lists.emplace_back();
    else
      c.values.emplace_back();
    if (c.make) c.made.push_back(false);
    if (!c.texts.empty()) c.texts.push_back(no_text);
  }
  return rows_++;
}

void Table::set_text(std::size_t row, std::size_t col, std::string_view text) {
  Column& c = columns_[col];
  if (texts_.size() + text.size() > 0xFFFFFFFFu) {  // beyond what a position holds: made now
    if (!c.texts.empty()) c.texts[row] = no_text;
    c.values[row] = std::string(text);
    return;
  }
  if (c.texts.empty()) c.texts.assign(rows_, no_text);
  c.texts[row] = (static_cast<std::uint64_t>(texts_.size()) << 32) | text.size();
  texts_.append(text);
}

void Table::make_text(std::size_t row, std::size_t col) const {
  const Column& c = columns_[col];
  const std::uint64_t at = c.texts[row];
  c.values[row] = std::string(texts_.data() + (at >> 32), static_cast<std::size_t>(at & 0xFFFFFFFFu));
  c.texts[row] = no_text;
}

std::size_t Table::add_column(std::string name) {
  if (auto c = find(name)) return *c;
  columns_.push_back(Column{std::move(name), false, std::vector<ojson>(rows_), {}, {}, {}, {}});
  return columns_.size() - 1;
}

std::size_t Table::add_computed_column(std::string name, Make make) {
  const std::size_t c = add_column(std::move(name));
  Column& col = columns_[c];
  col.list = false;
  col.lists.clear();
  col.values.assign(rows_, ojson());
  col.texts.clear();
  col.make = std::move(make);
  col.made.assign(rows_, false);
  return c;
}

void Table::make_cell(std::size_t row, std::size_t col) const {
  const Column& c = columns_[col];
  c.values[row] = c.make(*this, row);
  c.made[row] = true;
}

std::size_t Table::add_list_column(std::string name, std::vector<RowList> lists) {
  lists.resize(rows_);
  if (auto c = find(name)) {
    Column& col = columns_[*c];
    col.list = true;
    col.values.clear();
    col.make = nullptr;
    col.made.clear();
    col.texts.clear();
    col.lists = std::move(lists);
    return *c;
  }
  columns_.push_back(Column{std::move(name), true, {}, std::move(lists), {}, {}, {}});
  return columns_.size() - 1;
}

const ojson& Table::get(std::size_t row, std::string_view name) const {
  static const ojson null;
  const auto c = find(name);
  if (!c || columns_[*c].list) return null;
  return at(row, *c);
}

ojson Table::row_json(std::size_t row) const {
  ojson out = ojson::object();
  for (const auto& c : columns_) {
    if (c.list)
      out[c.name] = c.lists[row].to_json();
    else
      out[c.name] = at(row, static_cast<std::size_t>(&c - columns_.data()));
  }
  return out;
}

}  // namespace kolvarine::tmpl
