/*
 * Defines the four result records from shared column macros. Each DBMODEL_RC_ macro takes a
 * callback C and expands to one C(name, Type, Rule, default, Index) entry, and the per-table list
 * macros chain those entries in column order. Passing a list DBMODEL_FIELD yields the struct
 * fields, while passing it DBMODEL_SCHEMA_ENTRY yields the RecordSchema entries. Both walk the
 * same list, so field order, CREATE TABLE column order and JSON keys stay in step. In every list
 * id is the only Key column, so each table's primary key is id alone.
 */
#pragma once
// The tables of collected data: goods rows of goods search tasks, the SKUs of such goods rows, and the
// SKU and review rows collected for the items of SKU and comment tasks.

#include <string_view>

#include "dbmodel/schema.h"

// Each result column is defined once and has that definition in every table that carries it
// (pic_path alone accepts NULL in comment results).
#define DBMODEL_RC_id(C) C(id, Text, Key, nullptr, Plain)
// These are the parent links of child rows: trg_id, sti_id and cti_id are NOT NULL with no
// default, so every insert must supply one. Being Indexed, each gets a plain index, e.g.
// idx_task_result_goods_sku_trg_id.
#define DBMODEL_RC_trg_id(C) C(trg_id, Text, NotNull, nullptr, Indexed)
#define DBMODEL_RC_sti_id(C) C(sti_id, Text, NotNull, nullptr, Indexed)
#define DBMODEL_RC_cti_id(C) C(cti_id, Text, NotNull, nullptr, Indexed)
#define DBMODEL_RC_platform(C) C(platform, Text, NotNull, nullptr, Indexed)
// Default texts are SQL, so "''" is an empty-string literal and ColumnSql gives "text NOT NULL
// DEFAULT ''".
#define DBMODEL_RC_auction_url(C) C(auction_url, Text, NotNull, "''", Plain)
#define DBMODEL_RC_pic_path(C) C(pic_path, Text, NotNull, nullptr, Plain)
// This shares its column name with pic_path but has another rule, so a list must use only one of
// the two.
#define DBMODEL_RC_pic_path_nullable(C) C(pic_path, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_brand(C) C(brand, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_title(C) C(title, Text, NotNull, nullptr, Plain)
#define DBMODEL_RC_item_id(C) C(item_id, Text, NotNull, nullptr, Indexed)
#define DBMODEL_RC_sku_id(C) C(sku_id, Text, NotNull, nullptr, Indexed)
#define DBMODEL_RC_sku_cate1(C) C(sku_cate1, Text, NotNull, "''", Indexed)
#define DBMODEL_RC_sku_cate2(C) C(sku_cate2, Text, NotNull, "''", Indexed)
#define DBMODEL_RC_nick(C) C(nick, Text, NotNull, nullptr, Indexed)
// A Real column maps to a double field, and "0" becomes "real NOT NULL DEFAULT 0"; the four price
// columns share this shape.
#define DBMODEL_RC_price(C) C(price, Real, NotNull, "0", Plain)
#define DBMODEL_RC_sprice(C) C(sprice, Real, NotNull, "0", Plain)
#define DBMODEL_RC_price_wap(C) C(price_wap, Real, NotNull, "0", Plain)
#define DBMODEL_RC_price_with_rate(C) C(price_with_rate, Real, NotNull, "0", Plain)
#define DBMODEL_RC_shop_id(C) C(shop_id, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_shop_url(C) C(shop_url, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_shop_title(C) C(shop_title, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_shop_logo(C) C(shop_logo, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_chat_url(C) C(chat_url, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_real_sales(C) C(real_sales, Text, Nullable, nullptr, Plain)
// Integer maps to an int64_t field, so same_count, like_count, page and task_type are held as
// 64-bit numbers.
#define DBMODEL_RC_same_count(C) C(same_count, Integer, NotNull, "0", Plain)
#define DBMODEL_RC_procity(C) C(procity, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_coupon_info(C) C(coupon_info, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_active_info(C) C(active_info, Text, Nullable, nullptr, Plain)
// This has an empty-string default plus an index, so rows inserted without trace_id still get ''
// and all share that one index key.
#define DBMODEL_RC_trace_id(C) C(trace_id, Text, NotNull, "''", Indexed)
#define DBMODEL_RC_task_id(C) C(task_id, Text, NotNull, "''", Indexed)
#define DBMODEL_RC_task_type(C) C(task_type, Integer, NotNull, "0", Indexed)
#define DBMODEL_RC_page(C) C(page, Integer, NotNull, "0", Plain)
#define DBMODEL_RC_keywords(C) C(keywords, Text, NotNull, "''", Indexed)
#define DBMODEL_RC_raw_data_id(C) C(raw_data_id, Text, NotNull, "''", Indexed)
#define DBMODEL_RC_errmsg(C) C(errmsg, Text, Nullable, nullptr, Plain)
// With no default, an insert that leaves user_name out fails the NOT NULL rule.
#define DBMODEL_RC_user_name(C) C(user_name, Text, NotNull, nullptr, Plain)
#define DBMODEL_RC_user_level(C) C(user_level, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_release_date(C) C(release_date, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_sku_title(C) C(sku_title, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_like_count(C) C(like_count, Integer, NotNull, "0", Plain)
#define DBMODEL_RC_content(C) C(content, Text, NotNull, nullptr, Plain)
#define DBMODEL_RC_append_content(C) C(append_content, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_image_urls(C) C(image_urls, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_append_image_urls(C) C(append_image_urls, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_reply(C) C(reply, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_star(C) C(star, Text, Nullable, nullptr, Plain)
#define DBMODEL_RC_comment_procity(C) C(comment_procity, Text, Nullable, nullptr, Plain)
// A Datetime field is std::optional<std::string>, which ToJson writes as null when unset.
// default_is_now() is true because the default is kNowDefault itself.
#define DBMODEL_RC_created_at(C) C(created_at, Datetime, NotNull, ::dbmodel::kNowDefault, Plain)
// For this Indexed owner column, IndexName maps cuserid to c_user_id, so its index in
// sku_task_result is idx_sku_task_result_c_user_id.
#define DBMODEL_RC_cuserid(C) C(cuserid, Text, Nullable, nullptr, Indexed)

// The product and shop columns from platform to active_info that goods-SKU, SKU and review rows share.
#define DBMODEL_RC_PRODUCT_SHOP(C)                                                                                \
    DBMODEL_RC_item_id(C) DBMODEL_RC_sku_id(C) DBMODEL_RC_sku_cate1(C) DBMODEL_RC_sku_cate2(C) DBMODEL_RC_nick(C) \
        DBMODEL_RC_price(C) DBMODEL_RC_sprice(C) DBMODEL_RC_price_wap(C) DBMODEL_RC_price_with_rate(C)            \
            DBMODEL_RC_shop_id(C) DBMODEL_RC_shop_url(C) DBMODEL_RC_shop_title(C) DBMODEL_RC_shop_logo(C)         \
                DBMODEL_RC_chat_url(C) DBMODEL_RC_real_sales(C) DBMODEL_RC_same_count(C) DBMODEL_RC_procity(C)    \
                    DBMODEL_RC_coupon_info(C) DBMODEL_RC_active_info(C)

// Its 34 columns are spelled out instead of using DBMODEL_RC_PRODUCT_SHOP, which keeps sku_cate1
// and sku_cate2 last, the place ADD COLUMN gives them when TaskPatchStatements adds them. page,
// keywords and errmsg appear only in this list.
#define DBMODEL_TASK_RESULT_GOODS_COLUMNS(C)                                                                           \
    DBMODEL_RC_id(C) DBMODEL_RC_platform(C) DBMODEL_RC_auction_url(C) DBMODEL_RC_pic_path(C) DBMODEL_RC_brand(C)       \
        DBMODEL_RC_title(C) DBMODEL_RC_item_id(C) DBMODEL_RC_sku_id(C) DBMODEL_RC_nick(C) DBMODEL_RC_price(C)          \
            DBMODEL_RC_sprice(C) DBMODEL_RC_price_wap(C) DBMODEL_RC_price_with_rate(C) DBMODEL_RC_shop_id(C)           \
                DBMODEL_RC_shop_url(C) DBMODEL_RC_shop_title(C) DBMODEL_RC_shop_logo(C) DBMODEL_RC_chat_url(C)         \
                    DBMODEL_RC_real_sales(C) DBMODEL_RC_same_count(C) DBMODEL_RC_procity(C) DBMODEL_RC_coupon_info(C)  \
                        DBMODEL_RC_active_info(C) DBMODEL_RC_trace_id(C) DBMODEL_RC_task_id(C) DBMODEL_RC_task_type(C) \
                            DBMODEL_RC_created_at(C) DBMODEL_RC_page(C) DBMODEL_RC_keywords(C)                         \
                                DBMODEL_RC_raw_data_id(C) DBMODEL_RC_cuserid(C) DBMODEL_RC_errmsg(C)                   \
                                    DBMODEL_RC_sku_cate1(C) DBMODEL_RC_sku_cate2(C)

// Its 32 columns are the shared head, the 19 product and shop columns, then the task columns;
// task_type appears only here and in the goods list.
#define DBMODEL_TASK_RESULT_GOODS_SKU_COLUMNS(C)                                                                  \
    DBMODEL_RC_id(C) DBMODEL_RC_trg_id(C) DBMODEL_RC_platform(C) DBMODEL_RC_auction_url(C) DBMODEL_RC_pic_path(C) \
        DBMODEL_RC_brand(C) DBMODEL_RC_title(C) DBMODEL_RC_PRODUCT_SHOP(C) DBMODEL_RC_trace_id(C)                 \
            DBMODEL_RC_task_id(C) DBMODEL_RC_task_type(C) DBMODEL_RC_created_at(C) DBMODEL_RC_raw_data_id(C)      \
                DBMODEL_RC_cuserid(C)

// This matches the goods-SKU list but has sti_id in place of trg_id and no task_type, 31 columns.
#define DBMODEL_SKU_TASK_RESULT_COLUMNS(C)                                                                        \
    DBMODEL_RC_id(C) DBMODEL_RC_sti_id(C) DBMODEL_RC_platform(C) DBMODEL_RC_auction_url(C) DBMODEL_RC_pic_path(C) \
        DBMODEL_RC_brand(C) DBMODEL_RC_title(C) DBMODEL_RC_PRODUCT_SHOP(C) DBMODEL_RC_trace_id(C)                 \
            DBMODEL_RC_task_id(C) DBMODEL_RC_created_at(C) DBMODEL_RC_raw_data_id(C) DBMODEL_RC_cuserid(C)

// Its 42 columns make it the only list without trace_id. pic_path is the nullable variant, and the
// review columns precede the product and shop block.
#define DBMODEL_COMMENT_TASK_RESULT_COLUMNS(C)                                                                     \
    DBMODEL_RC_id(C) DBMODEL_RC_cti_id(C) DBMODEL_RC_platform(C) DBMODEL_RC_auction_url(C) DBMODEL_RC_user_name(C) \
        DBMODEL_RC_user_level(C) DBMODEL_RC_release_date(C) DBMODEL_RC_sku_title(C) DBMODEL_RC_like_count(C)       \
            DBMODEL_RC_content(C) DBMODEL_RC_append_content(C) DBMODEL_RC_image_urls(C)                            \
                DBMODEL_RC_append_image_urls(C) DBMODEL_RC_reply(C) DBMODEL_RC_pic_path_nullable(C)                \
                    DBMODEL_RC_brand(C) DBMODEL_RC_title(C) DBMODEL_RC_PRODUCT_SHOP(C) DBMODEL_RC_star(C)          \
                        DBMODEL_RC_comment_procity(C) DBMODEL_RC_task_id(C) DBMODEL_RC_created_at(C)               \
                            DBMODEL_RC_raw_data_id(C) DBMODEL_RC_cuserid(C)

namespace dbmodel {

// One collected goods row of a goods search task.
struct TaskResultGoods {
    // DBMODEL_FIELD turns each entry into a value-initialised member of its FieldOf type, e.g.
    // double price{} or an empty std::optional<std::string> created_at{}.
    DBMODEL_TASK_RESULT_GOODS_COLUMNS(DBMODEL_FIELD)
    static constexpr std::string_view TableName() { return "task_result_goods"; }
    // When defined with DBMODEL_DEFINE_SCHEMA and this same list, Schema() returns a
    // function-local static built once on first call.
    static const RecordSchema<TaskResultGoods>& Schema();
};

// One SKU of a collected goods row (trg_id names the goods row).
struct TaskResultGoodsSku {
    DBMODEL_TASK_RESULT_GOODS_SKU_COLUMNS(DBMODEL_FIELD)
    static constexpr std::string_view TableName() { return "task_result_goods_sku"; }
    static const RecordSchema<TaskResultGoodsSku>& Schema();
};

// One SKU row collected for an item of a SKU task (sti_id names the item).
struct SkuTaskResult {
    DBMODEL_SKU_TASK_RESULT_COLUMNS(DBMODEL_FIELD)
    static constexpr std::string_view TableName() { return "sku_task_result"; }
    static const RecordSchema<SkuTaskResult>& Schema();
};

// One review collected for an item of a comment task (cti_id names the item).
struct CommentTaskResult {
    // Nullable changes only the column definition: the pic_path field is still a std::string, so
    // the record has no NULL state for it.
    DBMODEL_COMMENT_TASK_RESULT_COLUMNS(DBMODEL_FIELD)
    static constexpr std::string_view TableName() { return "comment_task_result"; }
    static const RecordSchema<CommentTaskResult>& Schema();
};

}  // namespace dbmodel
