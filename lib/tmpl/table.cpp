/*
 * Keeps rows as fixed-width runs of small cells in one flat vector and turns a cell into JSON when
 * it is first read. The setters leave a number or a text position in the cell; make_value converts
 * it, stores the JSON in the column's values and marks the cell made, so later reads go straight
 * there. This happens through a const table too. Cell addressing, row * stride_ + col, needs
 * stride_ to be at least the column count.
 */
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
    columns_.push_back(Column{std::move(name), false, {}, {}, {}});
  }
  // One spare cell a row: a page adding a column of its own (made when read) needs no new layout.
  stride_ = columns_.size() + 1;
}

std::optional<std::size_t> Table::find(std::string_view name) const {
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    if (columns_[c].name == name) return c;
  }
  return std::nullopt;
}

void Table::reserve(std::size_t rows) {
  cells_.reserve(rows * stride_);
  for (auto& c : columns_) {
    if (c.list) c.lists.reserve(rows);
  }
}

std::size_t Table::add_row() {
  cells_.resize(cells_.size() + stride_);
  for (auto& c : columns_) {
    if (c.list) c.lists.emplace_back();
    // Empty values mean the column has not been read yet. Once sized, they must grow with each
    // row, or a made cell in the new row would index past their end.
    if (!c.values.empty()) c.values.emplace_back();
  }
  return rows_++;
}

ojson& Table::at(std::size_t row, std::size_t col) {
  Cell& cell = cells_[row * stride_ + col];
  if (cell.kind == Kind::made) return columns_[col].values[row];
  const Column& c = columns_[col];
  if (c.list) {
    // A list column has no value of its own: a place that reads as null.
    if (c.values.empty()) c.values.resize(rows_);
    return c.values[row];
  }
  // make_value answers a list column with a shared const null, so that case must be handled above;
  // here the reference is to a writable element.
  return const_cast<ojson&>(make_value(row, col));
}

const ojson& Table::make_value(std::size_t row, std::size_t col) const {
  static const ojson null;
  const Column& c = columns_[col];
  Cell& cell = cells_[row * stride_ + col];
  if (c.list) return null;
  if (c.values.empty()) c.values.resize(rows_);
  ojson& v = c.values[row];
  switch (cell.kind) {
    case Kind::integer:
      v = cell.i;
      break;
    case Kind::real:
      v = cell.d;
      break;
    case Kind::text:
      v = std::string(texts_.data() + (cell.text >> 32), static_cast<std::size_t>(cell.text & 0xFFFFFFFFu));
      break;
    default:
      // A null cell of a plain column leaves v null. The cell is marked made after make returns,
      // so a make that throws is called again on the next read.
      if (c.make) v = c.make(*this, row);
  }
  cell.kind = Kind::made;
  return v;
}

void Table::set_text(std::size_t row, std::size_t col, std::string_view text) {
  Cell& cell = cells_[row * stride_ + col];
  if (texts_.size() + text.size() > 0xFFFFFFFFu) {  // beyond what a position holds: made now
    cell.kind = Kind::null;
    at(row, col) = std::string(text);
    return;
  }
  // With 5 bytes already in texts_, "abc" is kept as offset 5, length 3; the append must follow,
  // as it moves the end used as the offset.
  cell.text = (static_cast<std::uint64_t>(texts_.size()) << 32) | text.size();
  cell.kind = Kind::text;
  texts_.append(text);
}

std::size_t Table::add_column(std::string name) {
  if (auto c = find(name)) return *c;
  // The spare cell is taken, so each row is copied into a wider layout: going from stride 3 to 4,
  // row 1 moves from cell 3 to cell 4.
  if (columns_.size() == stride_) {
    const std::size_t stride = stride_ + 1;
    std::vector<Cell> cells(rows_ * stride);
    for (std::size_t r = 0; r < rows_; ++r) {
      for (std::size_t c = 0; c < stride_; ++c) cells[r * stride + c] = cells_[r * stride_ + c];
    }
    cells_ = std::move(cells);
    stride_ = stride;
  }
  columns_.push_back(Column{std::move(name), false, {}, {}, {}});
  return columns_.size() - 1;
}

std::size_t Table::add_computed_column(std::string name, Make make) {
  const std::size_t c = add_column(std::move(name));
  Column& col = columns_[c];
  col.list = false;
  col.lists.clear();
  col.values.clear();
  // Null cells send the next read to make, even where an earlier column of this name held values.
  for (std::size_t r = 0; r < rows_; ++r) cells_[r * stride_ + c] = Cell{};
  col.make = std::move(make);
  return c;
}

std::size_t Table::add_list_column(std::string name, std::vector<RowList> lists) {
  lists.resize(rows_);
  const std::size_t c = add_column(std::move(name));
  Column& col = columns_[c];
  col.list = true;
  col.values.clear();
  col.make = nullptr;
  for (std::size_t r = 0; r < rows_; ++r) cells_[r * stride_ + c] = Cell{};
  col.lists = std::move(lists);
  return c;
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
