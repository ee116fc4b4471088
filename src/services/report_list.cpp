#include "services/report_list.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "common/dbutil/local_db.h"
#include "common/dbutil/query.h"
#include "common/dbutil/records.h"
#include "common/dbutil/rows_json.h"
#include "dbmodel/schema.h"
#include "dbmodel/tables.h"
#include "util/convert.h"
#include "util/uuid.h"

namespace services {

namespace {

size_t CountPlaceholders(std::string_view text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '?'));
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A condition that holds its own AND or OR is put in parentheses so that joining keeps its meaning.
std::string Enclose(std::string condition) {
    std::string lower = Lower(condition);
    if (lower.find(" and ") != std::string::npos || lower.find(" or ") != std::string::npos)
        return "(" + condition + ")";
    return condition;
}

const ReportColumn* FindColumn(const std::vector<ReportColumn>& catalogue, std::string_view key) {
    for (const ReportColumn& c : catalogue)
        if (c.key == key) return &c;
    return nullptr;
}

// The columns of the reply: those named by outfields that the catalogue knows, in their order (null when
// it knows none of them), or the list's default fields when outfields is empty.
util::Json ChooseColumns(const ReportList& list, const util::Json& filter, const std::vector<std::string>& outfields) {
    util::Json columns = util::Json::array();
    if (!outfields.empty()) {
        for (const std::string& key : outfields)
            if (const ReportColumn* c = FindColumn(list.catalogue, key)) columns.push_back(ColumnJson(*c));
        if (columns.empty()) return nullptr;
        return columns;
    }
    std::vector<std::string_view> fields =
        list.default_fields_for ? list.default_fields_for(filter) : list.default_fields;
    for (std::string_view key : fields)
        if (const ReportColumn* c = FindColumn(list.catalogue, key)) columns.push_back(ColumnJson(*c));
    return columns;
}

// The create-table-as-select of a report: the rows numbered in the list's order, then its select list,
// source and conditions.
util::Result<std::string> CreateSql(const ReportList& list, const std::string& table_sql, const ReportWhere& where) {
    auto condition = where.Sql(list.order);
    if (!condition) return std::unexpected(condition.error());
    std::string sql = "create table " + table_sql + " as select row_number() over(order by ";
    sql += list.order;
    sql += ") as rptid,";
    sql += list.select;
    sql += " from ";
    sql += list.table;
    sql += " a";
    for (std::string_view join : list.joins) {
        sql += " ";
        sql += join;
    }
    sql += *condition;
    return sql;
}

std::mutex ReportReadHookLock;  // guards ReportReadHook
std::function<void()> ReportReadHook;

void RunReadHook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(ReportReadHookLock);
        hook = ReportReadHook;
    }
    if (hook) hook();
}

// The rows with rptid in (offset, offset+limit] as JSON text, read on a plain connection: no write lock
// is held while they are read and written out. A limit below 1 reads none.
util::Result<std::string> ReadPage(dbutil::Connection& conn, const std::string& table_sql, int64_t offset,
                                   int64_t limit) {
    int64_t last = offset;
    if (limit > 0)
        last =
            offset > std::numeric_limits<int64_t>::max() - limit ? std::numeric_limits<int64_t>::max() : offset + limit;
    auto st = conn.Prepare("select * from " + table_sql + " where rptid > ? and rptid <= ? order by rptid");
    if (!st) return std::unexpected(st.error());
    st->BindAll({offset, last});
    util::RowsJsonWriter writer(*st);
    std::string out = "[";
    for (bool first = true;; first = false) {
        auto row = st->Step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        if (!first) out += ',';
        writer.AppendRow(*st, out);
        if (first) RunReadHook();
    }
    out += ']';
    return out;
}

}  // namespace

void ReportWhere::Add(std::string condition, dbutil::Params values) {
    if (CountPlaceholders(condition) != values.size() && error_.empty())
        error_ = "report condition \"" + condition + "\" has " + std::to_string(CountPlaceholders(condition)) +
                 " placeholders for " + std::to_string(values.size()) + " values";
    conditions_.push_back(Enclose(std::move(condition)));
    for (auto& v : values) values_.push_back(std::move(v));
}

void ReportWhere::AddIn(std::string condition, dbutil::Params list) {
    size_t pos = condition.find('?');
    if (pos == std::string::npos || CountPlaceholders(condition) != 1) {
        if (error_.empty())
            error_ = "report condition \"" + condition + "\" needs exactly one placeholder for its list";
        conditions_.push_back(Enclose(std::move(condition)));
        return;
    }
    std::string marks;
    if (list.empty()) {
        marks = "(NULL)";
    } else {
        marks = "(";
        for (size_t i = 0; i < list.size(); ++i) marks += i == 0 ? "?" : ",?";
        marks += ")";
    }
    condition.replace(pos, 1, marks);
    conditions_.push_back(Enclose(std::move(condition)));
    for (auto& v : list) values_.push_back(std::move(v));
}

util::Result<std::string> ReportWhere::Sql(std::string_view order) const {
    if (!error_.empty()) return util::Fail(error_);
    std::string sql;
    for (size_t i = 0; i < conditions_.size(); ++i) {
        sql += i == 0 ? " WHERE " : " AND ";
        sql += conditions_[i];
    }
    sql += " ORDER BY ";
    sql += order;
    return sql;
}

util::Json ColumnJson(const ReportColumn& column) {
    util::Json c = {{"label", column.label}, {"field", column.key}, {"name", column.key}, {"align", column.align}};
    if (column.is_bool) c["dtype"] = "bool";
    if (column.link) c["zqLink"] = true;
    if (column.image) c["zqImg"] = true;
    if (column.images) {
        c["cellType"] = "images";
        c["imgWidth"] = 50;
        c["imgHeight"] = 50;
    }
    return c;
}

std::string ReportTableName(std::string_view tag) {
    return "_rt_" + std::string(tag);
}

ServiceReply RunReportList(const ReportList& list, const std::string& user_id, const std::string& api,
                           const util::Json& request) {
    auto db = dbutil::OpenLocalDB();
    if (!db) return std::unexpected(db.error());

    const util::Json filter = util::ToObject(util::Member(request, "filter"));
    std::string tag = util::ToText(util::Member(request, "rpttag"));
    const std::vector<std::string> outfields = util::ToTextList(util::Member(request, "outfields"));
    bool reset = util::ToBool(util::Member(request, "reset"));
    int64_t offset = util::ToInt(util::Member(request, "offset"));
    int64_t limit = util::ToInt(util::Member(request, "limit"));
    if (limit == 0) limit = 20;

    if (tag.empty()) {
        tag = util::NewUUID();
        reset = true;
    } else if (!util::IsUUID32(tag)) {
        // The tag becomes part of a table name: only the form this program issues is accepted.
        return util::Fail(kBadReportTag);
    }
    util::Json columns = ChooseColumns(list, filter, outfields);
    const std::string table_sql = dbmodel::QuoteIdent(ReportTableName(tag));

    std::string create_sql;
    ReportWhere where;
    if (reset) {
        where.Add("a.cuserid = ?", {user_id});
        if (list.conditions) list.conditions(filter, where);
        auto sql = CreateSql(list, "temp." + dbmodel::QuoteIdent("_rs_" + tag), where);
        if (!sql) return std::unexpected(sql.error());
        create_sql = std::move(*sql);
    }

    // The reply's rows and count come from one state of the report table: a build's own (read before it
    // commits) or, for a further page, one read snapshot, never from two builds of the tag.
    std::string rows;
    int64_t count = 0;
    auto read_reply = [&](dbutil::Connection& conn) -> util::Status {
        auto page = ReadPage(conn, table_sql, offset, limit);
        if (!page) return std::unexpected(page.error());
        rows = std::move(*page);
        // The rows are numbered 1..n when the table is built and never change, so the highest rptid is
        // the count, read from the index instead of a scan of every row.
        auto n = dbutil::QueryInt(conn, "select coalesce(max(rptid),0) from " + table_sql);
        if (!n) return std::unexpected(n.error());
        count = *n;
        return {};
    };
    const char* kTouchSql = "update rpttable set rptcount=?, accessed_at=datetime('now','localtime') where id=?";

    if (reset) {
        offset = 0;
        // The staging below reads for seconds: begun while the log still holds what the last build wrote,
        // it would keep the log from starting over, and builds back to back would grow it without end.
        // So it waits (for a while at most) until the log has been copied back; the writers go on.
        // While it reads, the batches stored meanwhile stay in the log.
        (void)(*db)->WaitForLogRestart();
        auto conn = (*db)->Acquire();
        if (!conn) return std::unexpected(conn.error());
        // The joins, filters and sort run first, into a temporary table of this connection: that only
        // reads the file, beside the writers. Only the copy into the report table holds the writer. The
        // connection is closed after the build, failed or not, so the staged rows and their temporary
        // file go with it rather than stay on a pooled connection.
        conn->CloseOnRelease();
        const std::string staged = "temp." + dbmodel::QuoteIdent("_rs_" + tag);
        auto st = conn->ExecOnTemp(create_sql, where.Values());
        if (!st) return std::unexpected(st.error());
        // Those batches are copied back too before the copy below adds the rows to the log, so that the
        // log holds the one or the other, not both.
        (void)(*db)->WaitForLogRestart();
        // The registration goes with the build, so that two resets of one report at once (a double click)
        // follow one another instead of both registering the tag. A copy of many rows still holds the
        // writer for a second or more: as a long transaction, the batches queued behind it wait for it
        // instead of giving up.
        auto built = (*db)->TransactLong(std::move(*conn), [&](dbutil::Connection& conn) -> util::Status {
            auto st = conn.Exec("delete from rpttable where id=?", {tag});
            if (!st) return st;
            dbmodel::RptTable reg;
            reg.id = tag;
            reg.name = api;
            reg.cuserid = user_id;
            st = dbutil::InsertRecord(conn, reg);
            if (!st) return st;
            (void)conn.Exec("drop table if exists " + table_sql);  // a failed drop shows in the create
            st = conn.Exec("create table " + table_sql + " as select * from " + staged);
            if (!st) return st;
            if (list.extra_step) {
                st = list.extra_step(conn, table_sql);
                if (!st) return st;
            }
            st = conn.Exec("create index " + dbmodel::QuoteIdent(ReportTableName(tag) + "_rptid") + " on " +
                           table_sql + "(rptid)");
            if (!st) return st;
            // One page of rows, read before the commit: little beside the build itself.
            st = read_reply(conn);
            if (!st) return st;
            return conn.Exec(kTouchSql, {count, tag});
        });
        if (!built) return std::unexpected(built.error());
    } else {
        auto conn = (*db)->Acquire();
        if (!conn) return std::unexpected(conn.error());
        // A read transaction: the rows and the count see the same build even while another one of this
        // tag commits.
        auto st = conn->Exec("begin");
        if (!st) return std::unexpected(st.error());
        st = read_reply(*conn);
        (void)conn->Exec("commit");  // a read transaction has nothing to lose
        if (!st) return std::unexpected(st.error());
        st = conn->Exec(kTouchSql, {count, tag});
        if (!st) return std::unexpected(st.error());
    }

    util::Json extra = {{"reset", reset},    {"offset", offset}, {"rpttag", tag},
                        {"rptcount", count}, {"limit", limit},   {"columns", std::move(columns)}};
    ServiceResult result{nullptr, std::move(extra)};
    result.data_json = std::move(rows);
    return result;
}

void SetReportReadHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(ReportReadHookLock);
    ReportReadHook = std::move(hook);
}

std::string FilterText(const util::Json& filter, std::string_view key) {
    return util::ToText(util::Member(filter, key));
}

std::vector<std::string> FilterTexts(const util::Json& filter, std::string_view key) {
    return util::ToTextList(util::Member(filter, key));
}

std::vector<bool> FilterBools(const util::Json& filter, std::string_view key) {
    const util::Json& v = util::Member(filter, key);
    util::Json elements = util::Json::array();
    if (v.is_array()) {
        elements = v;
    } else if (v.is_string()) {
        for (const std::string& piece : util::SplitFields(v.get_ref<const std::string&>())) elements.push_back(piece);
    } else if (!v.is_null()) {
        elements.push_back(v);
    }
    std::vector<bool> out;
    for (const util::Json& e : elements) {
        if (!util::IsBoolConvertible(e)) return {};
        out.push_back(util::ToBool(e));
    }
    return out;
}

std::string LikeAny(std::string_view value) {
    std::string like;
    like.reserve(value.size() + 2);
    like += '%';
    like += value;
    like += '%';
    return like;
}

dbutil::Params ToParams(const std::vector<std::string>& texts) {
    return dbutil::Params(texts.begin(), texts.end());
}

}  // namespace services
