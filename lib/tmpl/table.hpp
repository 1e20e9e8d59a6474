// Result rows for the template engine without a JSON object per row. A Table holds its column
// names once and each column's values by row position; a RowList is an ordered selection of a
// table's rows (the whole table in its order, or row positions in any order), so a page sorts,
// filters or groups rows by building lists of positions, never copies of the rows.
//
// In a template a RowList reads as a list of mappings and each of its rows as a mapping of the
// table's columns in column order: row.col, row['col'], row.get('col', d), for, |length, tests,
// tojson and anything else give exactly what the same rows as ordered_json objects would give. A
// column may hold, for each row, a RowList of another table (the devices of a site, the channels
// of a host): it reads as a list-valued member of the row. A column may also be made from the
// row's other values only when a page reads it (stored JSON text parsed for the pages that show
// it), once per row.
//
// A RowList points at its table: make the lists once the table has its final place.
#pragma once

#include "lib/json_text.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolvarine::tmpl {

class Table;

class RowList {
 public:
  RowList() = default;
  // Every row of `table`, in table order (rows added later included).
  explicit RowList(const Table& table) : table_(&table), all_(true) {}
  // The rows of `table` at these positions, in this order.
  RowList(const Table& table, std::vector<std::uint32_t> rows)
      : table_(&table), rows_(std::move(rows)), all_(false) {}

  const Table* table() const { return table_; }
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The table position of the i-th row of the list.
  std::uint32_t at(std::size_t i) const { return all_ ? static_cast<std::uint32_t>(i) : rows_[i]; }
  // The list as JSON: an array of row objects.
  ojson to_json() const;

 private:
  const Table* table_ = nullptr;
  std::vector<std::uint32_t> rows_;
  bool all_ = false;
};

class Table {
 public:
  Table() = default;
  explicit Table(std::vector<std::string> columns);
  Table(const Table&) = delete;  // RowLists point at their table
  Table& operator=(const Table&) = delete;
  Table(Table&&) = default;
  Table& operator=(Table&&) = default;

  std::size_t size() const { return rows_; }
  std::size_t width() const { return columns_.size(); }
  const std::string& name(std::size_t col) const { return columns_[col].name; }
  // The position of the column called `name`, or nullopt.
  std::optional<std::size_t> find(std::string_view name) const;

  void reserve(std::size_t rows);
  // Appends a row whose every value is null and returns its position.
  std::size_t add_row();
  // Adds a value column of nulls after the others and returns its position; a column of that
  // name already there is kept (and its position returned), as a mapping keeps a replaced key.
  std::size_t add_column(std::string name);
  // Adds a column holding one RowList per row (lists.size() == size()).
  std::size_t add_list_column(std::string name, std::vector<RowList> lists);
  // Adds a column whose value in a row is make(table, row), made when first read and kept.
  using Make = std::function<ojson(const Table& table, std::size_t row)>;
  std::size_t add_computed_column(std::string name, Make make);

  bool is_list(std::size_t col) const { return columns_[col].list; }
  // The value of a cell as JSON. Cells are held as numbers or text positions and become JSON
  // when first read (and are kept), so a page that reads a few of many columns makes no others.
  ojson& at(std::size_t row, std::size_t col);
  const ojson& at(std::size_t row, std::size_t col) const {
    const Cell& cell = cells_[row * stride_ + col];
    if (cell.kind == Kind::made) return columns_[col].values[row];
    return make_value(row, col);
  }
  void set_int(std::size_t row, std::size_t col, std::int64_t v) {
    Cell& cell = cells_[row * stride_ + col];
    cell.i = v;
    cell.kind = Kind::integer;
  }
  void set_real(std::size_t row, std::size_t col, double v) {
    Cell& cell = cells_[row * stride_ + col];
    cell.d = v;
    cell.kind = Kind::real;
  }
  // Sets a text value, kept in the table's own buffer until it is first read.
  void set_text(std::size_t row, std::size_t col, std::string_view text);
  const RowList& list(std::size_t row, std::size_t col) const { return columns_[col].lists[row]; }
  // The value of column `name` in `row`; null when there is no such value column.
  const ojson& get(std::size_t row, std::string_view name) const;

  // One row as the JSON object it stands for (columns in order).
  ojson row_json(std::size_t row) const;

 private:
  // null: no value set (a computed column makes it); made: the value is in the column's values.
  enum class Kind : std::uint8_t { null, integer, real, text, made };
  struct Cell {
    union {
      std::int64_t i = 0;
      double d;
      std::uint64_t text;  // offset << 32 | length in texts_
    };
    Kind kind = Kind::null;
  };
  struct Column {
    std::string name;
    bool list = false;
    // The values read so far, by row (sized at the column's first read).
    mutable std::vector<ojson> values;
    std::vector<RowList> lists;
    Make make;  // computed columns
  };
  const ojson& make_value(std::size_t row, std::size_t col) const;
  std::vector<Column> columns_;
  // Row after row, stride_ cells each: the columns, then room for a column added later.
  mutable std::vector<Cell> cells_;
  std::size_t stride_ = 1;
  std::size_t rows_ = 0;
  std::string texts_;  // the texts of set_text, one after another
};

inline std::size_t RowList::size() const {
  if (!table_) return 0;
  return all_ ? table_->size() : rows_.size();
}

// A page's row lists handed to the engine beside its JSON context: each name is looked up
// before the context's own members (a page value replaces a common one of the same name).
struct NamedRows {
  std::string name;
  const RowList* rows;
};
using PageRows = std::vector<NamedRows>;

}  // namespace kolvarine::tmpl
