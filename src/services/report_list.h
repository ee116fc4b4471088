#pragma once
// Paged lists over report tables. The first request of a report (or a reset) filters the current user's
// rows once and stores them, numbered by rptid, in a report table "_rt_<tag>" registered in rpttable;
// every page is then read from that table by rptid, so paging never runs the joins and filters again.
//
// Each list is a ReportList declaration handed to RunReportList. A minimal example:
//
//   const services::ReportList kMyList{
//       .api = "my_task.list",
//       .select = "a.id,a.name,p.name platform_name,a.created_at",
//       .table = "my_task",
//       .joins = {"left join platform p on a.platform=p.id"},
//       .order = "a.created_at desc",
//       .conditions = [](const util::Json& filter, services::ReportWhere& where) {
//           if (auto name = services::FilterText(filter, "name"); !name.empty())
//               where.Add("a.name like ?", {services::LikeAny(name)});
//           if (auto p = services::FilterTexts(filter, "platforms"); !p.empty())
//               where.AddIn("a.platform in ?", services::ToParams(p));
//       },
//       .catalogue = {{"name", "任务名称"}, {"platform_name", "电商平台"}, {"created_at", "创建时间"}},
//       .default_fields = {"name", "platform_name", "created_at"},
//   };
//   services::ServiceReply LocalApiCommonQueryListMyTask(const std::string& user_id, const std::string& api,
//                                                        const util::Json& request) {
//       return services::RunReportList(kMyList, user_id, api, request);
//   }

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dbutil/database.h"
#include "common/dbutil/value.h"
#include "services/service_result.h"
#include "util/error.h"
#include "util/json.h"

namespace services {

// The conditions of one report: each a piece of SQL with "?" placeholders whose values are bound as
// parameters, never written into the SQL text. The owner condition "a.cuserid = ?" always comes first;
// RunReportList adds it before it calls the list's condition builder.
class ReportWhere {
  public:
    // A condition whose "?" placeholders take the values in order (the text must hold exactly as many
    // "?" as there are values, and "?" nowhere else).
    void Add(std::string condition, dbutil::Params values = {});
    // A condition with one "?" standing for a list, as in "a.platform in ?": the "?" becomes "(?,?,...)"
    // with one parameter per element; an empty list becomes "(NULL)", which matches nothing.
    void AddIn(std::string condition, dbutil::Params list);

    // " WHERE c1 AND (c2 OR c3) ... ORDER BY <order>": conditions joined by " AND ", those holding " AND "
    // or " OR " (any case) put in parentheses. Fails when a condition's placeholders and values disagree.
    util::Result<std::string> Sql(std::string_view order) const;
    // The values of all conditions, in placeholder order.
    const dbutil::Params& Values() const { return values_; }

  private:
    std::vector<std::string> conditions_;
    dbutil::Params values_;
    std::string error_;  // the first condition whose placeholders and values disagreed
};

// One column definition of a list's catalogue, as the query table renders it.
struct ReportColumn {
    std::string_view key{};           // the row key holding the cell value; becomes "field" and "name"
    std::string_view label{};         // the column title
    std::string_view align = "left";  // "left", "right" or "center"
    bool is_bool = false;             // dtype "bool": yes/no values
    bool link = false;                // zqLink: the value is a link
    bool image = false;               // zqImg: the link is shown as an image
    bool images = false;              // cellType "images" with imgWidth and imgHeight 50: several image links
};

// The column definition object: label, field, name, align, and the flags that are set.
util::Json ColumnJson(const ReportColumn& column);

// Everything particular to one list; the mechanism does the rest.
struct ReportList {
    std::string_view api{};                 // the api string the bridge selects the list by
    std::string_view select{};              // the select list after rptid, e.g. "a.id,a.name,p.name platform_name"
    std::string_view table{};               // the main table, aliased a
    std::vector<std::string_view> joins{};  // join clauses in order, e.g. "left join platform p on a.platform=p.id"
    std::string_view order{};  // row order: numbers the rows and ends the report query ("a.created_at desc")
    // Adds the list's filter conditions, in order, from the request's filter object.
    std::function<void(const util::Json& filter, ReportWhere& where)> conditions{};
    // Optional: statements run on a newly built report table, before its index. table_sql is the
    // report table's name, already quoted for SQL.
    std::function<util::Status(dbutil::Connection& conn, const std::string& table_sql)> extra_step{};
    std::vector<ReportColumn> catalogue{};
    std::vector<std::string_view> default_fields{};  // column keys used when the request names no outfields
    // Optional: the default fields when they depend on the filter; replaces default_fields when set.
    std::function<std::vector<std::string_view>(const util::Json& filter)> default_fields_for{};
};

// Runs one list request (filter, rpttag, outfields, reset, offset, limit) for this user. The data is at
// most limit rows of the report, those with rptid in (offset, offset+limit] (limit 0 means 20; a negative
// limit gives none), written as JSON text in data_json; extra is {reset, offset, rpttag, rptcount, limit,
// columns}. A build (registration, table, index, the reply's rows and count) is one long write
// transaction; a further page reads its rows and count in one read transaction. api is stored as the
// report's name in rpttable.
ServiceReply RunReportList(const ReportList& list, const std::string& user_id, const std::string& api,
                           const util::Json& request);

// Tests only: called while a report's rows are read, right after the first row; empty to remove.
void SetReportReadHookForTesting(std::function<void()> hook);

// The error text of a report tag that is not one this program issues (32 lower-case hex digits).
inline constexpr const char* kBadReportTag = "报表标识无效";

// The report table's name for a tag: "_rt_" followed by the tag.
std::string ReportTableName(std::string_view tag);

// Filter value readers, by the lenient conversion rules: missing or unconvertible values give "" or an
// empty list.
std::string FilterText(const util::Json& filter, std::string_view key);
std::vector<std::string> FilterTexts(const util::Json& filter, std::string_view key);
// A list of booleans: a list, a text split at white space, or one value; empty when any element is no
// boolean.
std::vector<bool> FilterBools(const util::Json& filter, std::string_view key);
// "%value%" for a like comparison that matches anywhere in the text.
std::string LikeAny(std::string_view value);
// Parameters from a list of texts.
dbutil::Params ToParams(const std::vector<std::string>& texts);

}  // namespace services
