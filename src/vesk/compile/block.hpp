#pragma once
// The compile of one QUERY node: its sources, scopes, conditions and select list. Block::compile
// (block.cpp) runs the stages in order; their work lives in separate files (sources.cpp,
// bridges.cpp, scopes.cpp, expr.cpp, functions.cpp, conditions.cpp, from.cpp, select.cpp,
// aggregates.cpp, reduce.cpp, ...), and they share the state declared here.
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vesk/catalog/resolve.hpp"
#include "vesk/compile/context.hpp"
#include "vesk/compile/error.hpp"
#include "vesk/nodetext/kinds.hpp"

namespace vesk::compile {

using nodetext::Kind;

// The column of a three-role bridge that holds its middle participant's key as text; the mapping
// string does not name it.
inline constexpr char kMiddleColumn[] = "field_1";

// paths.cpp: a table's key as its rows hold it, and a concept with its descendants.
std::string table_key(const catalog::Concept &c);
std::vector<std::string> concept_and_descendants(const catalog::Catalog &catalog, const std::string &name);

// A condition as SQL, with the FROM items it reads (to place it in an ON clause or a WHERE).
struct Cond {
	std::string sql;
	std::vector<int> items;
	const Node *node = nullptr; // the conjunct it renders, when it is one
	bool aggregate = false;     // holds an aggregate read in its block: HAVING
	bool per_row = false;       // tests each row against aggregates of tables of their own: WHERE
	bool qualify = false;       // holds a window: QUALIFY
	bool own = false;           // an aggregate's own filter in a copy of the block
};

// What a row of an evaluation scope binds to determine another (the aggregates' set semantics):
// once every item of `from` is fixed, `to` is.
struct Determines {
	std::vector<int> from;
	int to = -1;
	// An equality of `to`'s identity with a value over `from`: that value stands for the identity.
	const Node *by = nullptr;
	const Node *value = nullptr;
};

// A variable of the query: a FROM entry, an implicit table, or an engine-made target.
struct Source {
	enum class Kind { Concept, Frame, Value };
	Kind kind = Kind::Concept;
	std::string alias;     // as decoded
	std::string sql_alias; // quoted (a placeholder for engine-made ones)
	std::string concept_name;
	const catalog::Concept *entry = nullptr;
	std::vector<std::string> branches; // a hierarchy: the concept, then its descendants
	bool synthetic = false;
	std::optional<std::string> view_sql;
	const Node *node = nullptr; // the FROM entry (or the first reference of an implicit one)
	bool implicit = false;
	bool engine = false;
	// The binding to an earlier source: navigation through a member, or an optional link.
	std::string nav_member;
	int nav_from = -1;
	const Node *nav_node = nullptr;
	std::vector<const Node *> link_args; // a three-role optional link: the middle arguments
	bool optional = false;
	int scope = 0;
	int item = -1;
	int pre_bridge = -1;                  // the bridge item its navigation goes through
	bool value_target = false;            // the joined target of a many-valued member
	std::vector<Cond> binding;            // its navigation's conditions (filled when its scope renders)
	std::vector<std::string> extra_reads; // columns read beyond the fixed union list, in first use
	const Node *path = nullptr;           // a walk or path-query child: rows made by paths.cpp
	bool path_query = false;
	int cast_of = -1;                       // a walk-node cast: the walk it reads nodes of
	std::vector<std::string> start_filters; // a walk's root conjuncts on its start alone
	// Read only for its identity, which this (source, column) holds: not joined (standin.cpp).
	std::pair<int, std::string> stand_in{-1, {}};
	// In a rule body, read only for its identity, which an end of this link's bridge holds (its
	// foreign key refers to the table), or read only for its key, which a node column of this graph
	// call holds (graph.cpp): not joined; the column, once bound, stands for it.
	const Node *held_by = nullptr;
	bool held_as_target = false;
	std::string held_sql;
	int held_item = -1;

	bool hierarchy() const {
		return branches.size() > 1;
	}
	bool has_identity() const {
		return kind == Kind::Concept && !synthetic;
	}
};

// One FROM item of some scope: a source, or a bridge (a link table, a value bridge).
struct Item {
	int scope = 0;
	int source = -1; // a source's item
	std::string sql; // a bridge: "<item> AS <alias>"
	std::vector<Cond> on;
	std::vector<int> after; // a bridge follows these items
	bool left = false;      // a bridge through an optional source: a missing value is NULL
	bool pre = false;       // a bridge emitted just before the source it navigates to
	// A bridge row: the columns that tell its rows apart, the items at its ends, and whether its
	// ends fix one row (no index columns, or the DISTINCT item of a navigation).
	std::vector<std::string> identity;
	std::vector<int> ends;
	bool fixed_by_ends = false;
	// A root item that only aggregates read, with no tie to the block's rows: each aggregate
	// reading it ranges over it on its own, so the block neither joins nor tests it.
	bool apart = false;
};

// A root-level aggregate: read while the block renders, given its form once every item of the
// block is known, and written where it stands when the text is assembled.
struct Aggregate {
	enum class Form { Inline, Correlated, Derived, Row };
	const Node *node = nullptr;
	std::string f;             // its name, lower case
	const Node *arg = nullptr; // the argument (inside a distinct node: its expression)
	const Node *sep = nullptr; // a string_join's separator node
	const Node *own = nullptr; // its own FILTERS
	const Node *per = nullptr; // its PER keys
	bool scalar = false;       // the scalar mark: one value for the whole query
	bool distinct = false;
	bool tuple = false;    // count of distinct combinations: `arg` is the distinct node
	bool identity = false; // count of a variable: `x` is the variable's identity
	bool optional_pair = false;
	bool required = false; // count of a variable that is never absent from its rows
	int scope = -1;        // its own scope
	bool local = false;
	bool in_condition = false; // stands in one of the root's conditions
	bool repeated = false;     // the same aggregate stands elsewhere too, reading in its scopes
	// Rendered where it stands.
	std::string x;        // the argument, empty for count() and a count of rows without identity
	std::string key_of_x; // count of a variable: its key alone (the identity may be a pair)
	std::string separator;
	std::vector<std::string> filters;           // its own filters, no variables of its own
	std::vector<Cond> local_conds;              // its own filters as conjuncts of its scope
	std::vector<int> reads;                     // items the argument reads
	std::vector<int> filter_reads;              // items its own filters read
	std::vector<std::vector<int>> filter_items; // per own filter, no variables of its own
	std::vector<const Node *> filter_nodes;     // per own filter, no variables of its own
	std::vector<int> key_reads;                 // items its PER keys read
	// Its grouping keys: their SQL (a concept variable gives one per identity column) and the
	// variables among them; `block_keys` when they are the block's own.
	bool block_keys = false;
	bool row_keys = false;
	std::vector<std::string> keys;
	std::vector<int> key_sources;
	// Decided once the block is read.
	Form form = Form::Inline;
	bool layer = false;        // computed over a DISTINCT layer of its bindings
	bool exact_rows = false;   // its rows hold each binding once: a count of a variable needs no DISTINCT
	bool inner = false;        // its derived table has a row for every group of the block
	std::vector<int> dropped;  // items its copy leaves out, implied by the group
	std::vector<int> fixed;    // items its keys fix
	std::vector<int> bindings; // items whose identities form the layer's bindings
	std::string alias;         // a derived table's alias
	std::string column;        // its value's column there
	size_t table = 0;          // and that table's index among the derived tables
	int outer = -1;            // the aggregate whose argument holds it
	bool apart_rows = false;   // its own rows, tied by equalities with its keys alone, in a table of their own
	bool shared_rows = false;  // its table reads the block's shared rows
};

// Text that is decided only when the block is assembled: a root-level aggregate, or a subquery
// that a grouped block's select list cannot hold and hoists into a lateral join.
struct Fragment {
	int aggregate = -1; // into Block::aggregates; otherwise a subquery
	std::string sql;
	bool in_call = false; // stands inside an aggregate's argument
	bool per_row = false; // in a test of each row: a derived value read as the row's keys meet it
	std::string lateral;  // its lateral's alias once hoisted
};

// A value variable's binding: its SQL and the items it reads.
struct Bound {
	std::string sql;
	std::vector<int> items;
};

struct Scope {
	enum class Kind { Root, Negation, Presence, Membership, Aggregate };
	Kind kind = Kind::Root;
	int parent = -1;
	const Node *node = nullptr;
	std::vector<int> sources; // placed here, in FROM order
	std::vector<int> bridges; // items made in this scope, in creation order
	std::map<std::pair<int, std::string>, std::pair<std::string, int>>
	    values;                               // many-valued members joined here: value, item
	std::map<std::string, std::string> links; // "s\x01r\x01f" -> bridge alias realised here
	std::map<std::pair<int, std::string>, std::pair<std::string, int>>
	    ancestors;                      // (source, ancestor) -> alias, item of the join reading its members
	std::map<std::string, Bound> bound; // value variables bound here
};

// Where an expression stands: its scope, and whether a truth value is wanted there.
struct Pos {
	int scope = 0;
	bool condition = false;
};

// Shapes for "|" in value position.
enum class Shape { Boolean, Value, Unknown };

class Block {
public:
	Block(Context &context, const Node &query);
	Unit compile();

	// ---- block.cpp: the stages compile() runs, in their order, after the sections, the CTES
	// prefix, the sources and the root scope.
	// The root's FILTERS flattened; an optional link binds its target like an optional navigation.
	void read_conjuncts();
	// Occurrences, and the scopes that negations, presence tests, memberships and aggregates open.
	void open_scopes();
	// Each source in its scope, the stand-ins, the root's navigations, grouping, value variables.
	void place_variables();
	// The root's conjuncts as conditions; a membership-only source's as an IN test.
	std::vector<Cond> root_conditions();
	// The select list; without projections, the identity of each FROM entry.
	struct Column;
	std::vector<Column> output_columns();
	// The grouping keys' SQL, and the items they read.
	void read_key_sql(const std::vector<Column> &columns);
	// ORDER BY and LIMIT, and the items they read.
	std::string ordering(std::vector<int> &reads);
	// Every aggregate's form, now that every item of the block is known, and whether each
	// condition and column reads an aggregate in the block.
	void decide_forms(std::vector<Cond> &conds, const std::vector<Column> &columns,
	                  const std::vector<int> &order_reads);
	void mark_per_row_tests(std::vector<Cond> &conds);
	bool every_source_keyed = false; // keys holding every root variable's identity: each row its own group
	// The root's join tree over the items the block joins; the rest quantified.
	struct Reduction;
	Reduction join_tree(std::vector<Cond> conds);
	// The conditions the join tree leaves, as WHERE, HAVING and QUALIFY conjuncts.
	struct Clauses {
		std::vector<std::string> where, having, qualify;
		bool per_row_tests = false; // some test of each row against derived values stands in WHERE
	};
	struct FromClause;
	Clauses clauses_of(const FromClause &clause);
	void write_derived_tables();
	// Whether an aggregate's derived table is joined in the block, not inside another's table.
	bool joined_here(const Aggregate &a) const;
	// Each quantified component as a join on its ties or an EXISTS test, unless a derived table
	// already makes that test for each group.
	void quantify(Reduction &tree, std::vector<std::string> &where);
	// The block's text: its select list resolved, then one of the statement's shapes.
	std::string statement(const std::string &with, const std::vector<Column> &unresolved, const Clauses &clauses,
	                      const std::string &tail, const Reduction &tree);

	// ---- sources.cpp
	void build_sources();
	int find_source(std::string_view alias) const;
	// A column's value names a link's bridge row (jt_<s> U+0001 <r> U+0001 <f>) only when it names
	// no FROM entry: an alias may hold U+0001 too.
	bool bridge_alias(std::string_view value) const;
	int add_implicit(const Node &column, const std::string &name);
	int add_engine_target(const std::string &concept_name, int scope, const Node &at);
	std::string from_item(int source);
	std::string key(int source, const Node &at);
	std::string key_text(int source, const Node &at);
	std::vector<std::string> key_parts(int source, const Node &at);
	std::string concept_name_sql(int source);
	std::string identity_equality(int a, int b, const Node &at);
	std::string column(int source, const std::string &column_name);
	void note_read(int source, const std::string &column_name);
	std::vector<std::string> union_columns(int source);

	// ---- paths.cpp
	void check_path(const Node &child);
	void path_occurrences();
	void path_bindings(std::vector<Cond> &conds);
	std::optional<std::string> node_at(const Node &column);
	std::string path_item(int source);
	// A member's links as rows ("a", "b", "f"); `typed` adds the concepts of their ends ("ac", "bc").
	std::string edges_of(const std::string &concept_name, const std::string &member, const Node &at, bool typed);
	// Whether a walk's or a path query's nodes are (concept, key): some concept it reads has
	// descendants with tables of their own, whose keys may repeat another table's.
	bool typed_nodes(const Node &path) const;

	// ---- bridges.cpp
	struct Bridge {
		std::string item;  // "<table or tagged union>"
		std::string alias; // quoted placeholder
		std::vector<Cond> source_end;
		const catalog::Mapping *mapping = nullptr;
		std::vector<std::string> identity; // the columns that tell its rows apart
	};
	catalog::Member member_of(int source, const std::string &member, const Node &at);
	Bridge bridge_from(int source, const std::string &member, const Node &at, bool distinct_ends, bool middle = false);
	Cond far_end(const Bridge &bridge, int target, const Node &at, bool target_first);
	Cond middle_end(const Bridge &bridge, int middle, const Node &at);
	void check_participants(const std::string &member, const catalog::Mapping &m,
	                        const std::vector<const Node *> &participants);
	const catalog::ForeignKey *fk_entry(const catalog::Member &m) const;
	// `sql`, a read of (table, column) in the place of the key its foreign key refers to, in the
	// key's type where the column's is another.
	std::string read_in_place(const std::string &sql, const std::string &table, const std::string &column) const;
	std::optional<std::string> fk_parent_column(const catalog::Member &m) const;
	bool fk_refers_to_identity(const catalog::Member &m) const;
	std::string fk_target(int target, const catalog::Member &m, const Node &at);
	std::string qualified_key(int source, const Node &at);
	std::optional<std::string> ancestor_key(int source, const std::string &ancestor) const;
	std::string stored_column(int source, const catalog::Member &m, const std::string &column_name, const Node &at);
	void bind_navigation(int source);
	std::string value_join(int source, const std::string &member, int scope, const Node &at);

	// ---- scopes.cpp
	int new_scope(Scope::Kind kind, int parent, const Node *node);
	// `again`, equal to `first`, reads in the scopes `first` opened (its nodes mapped to them).
	void share_scopes(const Node &first, const Node &again);
	void collect(const Node &node, int scope, bool condition);
	void occurs(int source, int scope);
	void place_sources();
	// standin.cpp: variables whose identity a foreign key of another holds, read through that key.
	void stand_in_identities();
	// Takes a stood-in variable out of every scope: nothing joins it.
	void set_apart(int source);
	void stand_in_link_ends();
	bool holds_end(const Node &link, int source, bool as_target) const;
	bool column_of_own_row(const Node &link, bool at_target) const;
	bool bridge_participant(const Node &link) const;
	bool one_participant(const Node &link) const;
	static bool names_value(const Node &link, const std::string &alias);
	// The item that gives a source's identity: its own, the bridge that holds it, or the source whose
	// foreign key stands in for it.
	int item_of(int source) const {
		const Source &s = sources[source];
		return !s.held_sql.empty() ? s.held_item : s.stand_in.first >= 0 ? sources[s.stand_in.first].item : s.item;
	}
	// Marks the root items that only aggregates read (Item::apart), once every item is known.
	void mark_apart();
	bool is_ancestor(int ancestor, int scope) const;
	int lca(int a, int b) const;
	static bool null_aware_negation(const Node &node);
	bool is_negation_node(const Node &node) const;

	// ---- expr.cpp
	std::string expr(const Node &node, Pos pos);
	std::string column_ref(const Node &node, Pos pos);
	std::string variable_ref(const Node &node, Pos pos);
	std::string operation(const Node &node, Pos pos);
	// [2,vesk_values,,FAMILY SUBJECT SOLUTION]: the subject's value in that solution, read from the
	// family's solution table.
	std::string solved_value(const Node &node, Pos pos);
	std::string disjunction(const Node &node, Pos pos);
	std::string embedded(const Node &node, Pos pos, const char *use);
	std::string entity_lookup(const Node &node, Pos pos);
	std::string literal(const Node &node);
	Shape shape(const Node &node);
	bool is_many_valued(const Node &node, Pos pos);

	// ---- functions.cpp
	std::string function_call(const Node &node, Pos pos);
	static bool is_aggregate_name(std::string_view lower_name);

	// ---- aggregates.cpp
	Aggregate read_aggregate(const Node &node);
	std::string aggregate(const Node &node, Pos pos);
	std::string aggregate_sql(const Aggregate &a, const std::string &x, const std::string &cond);
	std::string existence_test(const Node &node, Pos pos, bool &handled);
	const Node *existence_count(const Node &node) const;
	static const Node *compared_count(const Node &node);
	bool root_level(const Node &aggregate_node) const;

	// ---- aggregate_forms.cpp
	void decide_aggregates(std::vector<int> base, bool reducible, bool minimal);
	bool same_groups(const Node &per, const std::vector<int> &per_sources);
	void decide_layer(Aggregate &a, const std::vector<int> &scope_items);

	// ---- derived_tables.cpp
	void make_derived(Aggregate &a);
	// How the block reads a derived aggregate's value: once per group, or per row inside the
	// argument of another aggregate.
	std::string derived_read(const Aggregate &a, bool in_call) const;
	// Whether the text reads the value of an aggregate that a derived table computes.
	bool reads_derived(const std::string &sql) const;
	// Joins the aggregate's table among the derived tables, or reads it from one over the same rows.
	void derived_table(Aggregate &a);
	// An aggregate over variables of its own whose PER keys are the block's variables, fixed by
	// equalities with values of its rows and restricted by nothing else: its rows can be grouped by
	// those values alone.
	bool stands_apart(const Aggregate &a);
	void derived_apart(Aggregate &a);
	// The items of an aggregate's own scope and what its own filters determine.
	struct OwnRows {
		std::vector<int> items;
		std::vector<Determines> edges;
	};
	OwnRows own_rows(const Aggregate &a);
	// Whether the rows of source `s` are the query's: no root conjunct but `ties` reads it, and no
	// navigation or outer join binds it.
	bool unrestricted(int s, const std::set<const Node *> &ties) const;
	struct DerivedTable {
		std::string join, head; // "LEFT JOIN " and the table up to its value columns
		std::vector<std::string> values;
		std::string tail, alias, on;
		// Over a DISTINCT layer of its bindings: the layer's key and binding columns, the values
		// its aggregates read (a column each) and its alias.
		bool layered = false;
		std::vector<std::string> layer_head, layer_values;
		std::string layer_alias;
		static std::string column(size_t i);
	};
	// A derived table's text, with the tables of the aggregates nested in its own, which it joins.
	std::string derived_text(size_t table) const;
	std::vector<DerivedTable> derived_tables;
	void add_derived(Aggregate &a, DerivedTable table);
	std::map<std::string, size_t> derived_group_of; // a table's shape without its values -> its index
	// An equality by which `rows` fix the variable of `key_item`: its value over them stands for the
	// variable's one key column; nullptr when there is none.
	const Determines *standing_key(int key_item, const std::vector<int> &rows, const std::vector<Determines> &edges);
	std::string correlated(Aggregate &a, bool lateral);
	std::string row_value(Aggregate &a);
	std::string layer_select(const Aggregate &a, const std::vector<std::string> &keys);
	// The key and binding columns of the DISTINCT layer of `a`, without its value.
	std::vector<std::string> layer_columns(const Aggregate &a, const std::vector<std::string> &keys);
	// The same as expressions and their column names.
	std::vector<std::pair<std::string, std::string>> layer_parts(const Aggregate &a,
	                                                             const std::vector<std::string> &keys);

	// ---- determine.cpp
	// Whether a value can be proven never unknown in the rows it is read in: a present row's key
	// column, a foreign key the store says is NOT NULL, a count.
	bool never_null(const Node &value);
	std::vector<Determines> determinations(const std::vector<const Node *> &conjuncts);
	std::vector<int> determined(std::vector<int> start, const std::vector<Determines> &edges) const;
	std::vector<std::string> identity_of(int item);

	// ---- values.cpp
	const Bound *bound_value(const std::string &name, int scope) const;
	bool binds_by_link(const Node &node) const;
	void bind_values(int scope, const std::vector<const Node *> &nodes);
	std::string value_variable(const Node &node, Pos pos);
	std::set<const Node *> consumed; // equalities consumed by binding a value variable
	// The ties a nullable key's stand-in consumed, each with its stand-in: a row without the key
	// had no row to join, so the tie leaves a null test behind.
	std::map<const Node *, int> null_tested;

	// ---- grouping.cpp
	void read_grouping();
	bool holds_aggregate(const Node &node) const;
	bool holds_plain_aggregate(const Node &node) const;
	static bool holds_window(const Node &node);
	std::vector<std::string> key_of(const Node &key, std::vector<int> *variables);
	// A value read outside every aggregate of an expression that holds one: the database needs it
	// grouped, and it is when the keys fix what it reads.
	struct Outside {
		std::string sql;
		std::vector<int> reads;
	};
	std::vector<Outside> outside_aggregates(const Node &node);

	// ---- windows.cpp
	static bool is_window_name(std::string_view lower_name);
	std::string window(const Node &node, Pos pos);
	// Refuses a partition term of a window in an aggregated block that its groups do not fix.
	void refuse_unfixed_partition(const Node &window, const Node &term, const std::vector<int> &reads);
	// `window`: the window node whose partition this is (a partitioned top-k has none).
	std::string over(const Node &partition, const Node &sorts, Pos pos, bool row_number, bool invert,
	                 const std::string &frame, const Node *window = nullptr);
	std::string top_k(const Node &node, Pos pos);

	// ---- fragments.cpp
	std::string hoistable(std::string sql, int scope);
	std::string placeholder(int fragment);
	std::vector<int> fragments_in(const std::string &text) const;
	// The text with each fragment that is no aggregate written out: equal where only the ids differ.
	std::string unfragmented(const std::string &text) const;
	enum class Place { Select, Other };
	std::string resolve(const std::string &text, Place place);

	// ---- graph.cpp
	static bool is_graph_call(const Node &node);
	// Variables a graph call's node column stands in for: of the graph's own node concept, named by
	// that call alone, read only for their key; not joined (Source::held_by).
	void stand_in_graph_ends();
	// The value variables a graph call's arguments name: those naming no FROM entry.
	void graph_variables(const Node &node, std::vector<std::string> &out) const;
	// The call as conditions on the operator's derived table: joined in `pos.scope` (binding its
	// value variables) when `as_join`, else an EXISTS test.
	std::string graph_call(const Node &node, Pos pos, bool as_join);
	std::string graph_sql(const Node &node, const std::vector<const Node *> &columns);
	int graph_count = 0;

	// ---- conditions.cpp
	// A FROM item of `scope` joined on `on` (which then read it too), after the items of its scope
	// that `on` reads; its index.
	int join_item(int scope, std::string sql, std::vector<Cond> on);
	std::string link(const Node &node, Pos pos, bool as_join);
	std::vector<Cond> link_conditions(int s, const std::string &member, const std::vector<int> &targets,
	                                  const std::vector<const Node *> &participants, bool middle, const Node &at,
	                                  std::string &bridge_sql, std::string &bridge_alias, Bridge *bridge = nullptr);
	std::string many_valued_test(const Node &node, Pos pos, bool &handled);
	std::string negation(const Node &node, Pos pos);
	std::string presence(const Node &node, Pos pos);
	std::string scoped_subquery(int scope, const std::vector<const Node *> &conjuncts, const std::string &select,
	                            const std::string &prefix, bool hoist = true);
	// An existence test (`none`: its negation) of the one entity of `scope` that a value of the
	// enclosing rows names, by an equality with its identity that is the only condition reading
	// outside: the value's membership in the identities that pass the other conditions, or nothing
	// when the test has another shape. `plain` where unknown counts as false (a root conjunct).
	std::optional<std::string> key_membership(int scope, std::vector<Cond> &conds, bool none, bool plain);
	// The last plain equality `operation` wrote, with the SQL of its operands; and per conjunct
	// that `conjuncts_of` rendered last as one, those operands.
	const Node *equality_node = nullptr;
	std::array<std::string, 2> equality_operands;
	std::array<std::vector<int>, 2> equality_reads; // the items each operand reads
	std::map<const Node *, std::array<std::string, 2>> conjunct_operands;
	std::map<const Node *, std::array<std::vector<int>, 2>> conjunct_operand_reads;
	// A child scope's FROM and WHERE, its conjuncts already rendered.
	struct ScopeText {
		std::string from;
		std::vector<std::string> where;
	};
	ScopeText scope_text(int scope, std::vector<Cond> conds);
	std::vector<Cond> conjuncts_of(int scope, const std::vector<const Node *> &nodes, bool root);
	static void flatten(const Node &node, std::vector<const Node *> &out);
	std::optional<int> constant_truth(const Node &node);

	// ---- from.cpp
	struct FromClause {
		std::string from;           // "FROM ..." or empty
		std::vector<Cond> where;    // conditions the join tree leaves to WHERE
		std::vector<Cond> leftover; // conjuncts not placed in an ON clause
	};
	FromClause from_clause(int scope, std::vector<Cond> conjuncts, const std::set<int> *skip = nullptr);

	// ---- reduce.cpp
	// The root's join tree over the items to keep; the others, which nothing reads outside the
	// conditions, are quantified: each connected group of them an EXISTS test of its conditions.
	// Aggregates over one join, in DISTINCT layers of bindings of their own (a sale, its return, a
	// purchase): the join is one CTE that each of their tables reads (derived_tables.cpp).
	struct SharedRows {
		bool on = false;
		std::vector<int> universe;        // the root items every copy joins
		std::vector<int> joined;          // and those they fix, which it joins too
		std::string name, rows;           // the CTE's name, and its FROM and WHERE
		std::vector<std::string> columns; // the expressions it gives, as "c1", "c2", ...
		bool read = false;                // some table reads it
		std::string column(const std::string &expr);
	};
	struct Reduction {
		FromClause clause;
		std::vector<std::vector<int>> components;
		std::vector<std::vector<Cond>> conditions; // per component
		std::vector<int> joined_group;             // per item: the kept items its joins reach share one
	};
	Reduction reduce(std::vector<Cond> conds, const std::vector<int> &keep);
	std::string exists_of(const Reduction &r, size_t component);
	// A component that ties kept items the block does not join otherwise: an inner join on the
	// distinct tuples of what it ties them by, so they get a join instead of a product. Nothing
	// when a tie is not an equality of the component's values with the kept items' values.
	// Over shared rows that join the component, its tuples are read from them.
	std::optional<std::string> pair_join(const Reduction &r, size_t component, SharedRows *over = nullptr);
	// Whether the ties of a component hold what fixes each of its bindings: no DISTINCT needed.
	bool ties_fix_rows(const std::vector<int> &group, const std::vector<std::string> &ties,
	                   const std::vector<const Node *> &internal);
	// shared_filters.cpp: the own filters every aggregate of a keyless one-pass block has, made the
	// block's conditions.
	void lift_shared_filters(std::vector<Cond> &conds, bool has_keys);
	std::string item_alias(int item) const;

	// ---- select.cpp
	struct Column {
		std::string sql;
		std::string name;
		bool star = false;
		bool window = false;        // holds a window: never a grouping key
		const Node *node = nullptr; // the projection it comes from
	};
	std::vector<Column> select_list();
	// block.cpp: a DISTINCT over columns that hold what tells the block's rows apart.
	bool distinct_changes_nothing(const std::vector<Column> &columns);
	std::string order_and_limit();
	std::vector<std::vector<int>> projection_reads;                 // items each output column reads
	std::vector<std::vector<Outside>> projection_outside;           // per output column holding an aggregate
	std::vector<std::vector<Outside>> order_outside;                // per sort term holding an aggregate
	std::map<const Node *, std::vector<Outside>> condition_outside; // per conjunct holding an aggregate
	// grouping.cpp: the GROUP BY clause over the assembled columns
	std::string group_by_text(const std::vector<Column> &columns);

	// Refs: the items an expression reads, collected while it renders.
	void touch(int item);
	std::set<std::string> solution_families_only() const;

	Context &ctx;
	const Node &query;
	const Node *projections = nullptr;
	const Node *filters = nullptr;
	const Node *group_by = nullptr;
	const Node *from = nullptr;
	const Node *ctes = nullptr;
	const Node *options = nullptr;
	std::vector<Source> sources;
	std::vector<Item> items;
	std::vector<Scope> scopes;
	std::vector<std::vector<int>> occurrences; // per source: the scopes it occurs in
	std::map<const Node *, int> node_scopes;   // negation, presence, membership, aggregate nodes
	std::vector<std::vector<int> *> refs;      // collectors of items read
	std::vector<std::string> cte_names;
	std::vector<const Node *> conjuncts; // the root's FILTERS, flattened
	// Grouping (grouping.cpp): whether the block aggregates, its keys as written (explicit, or the
	// projections that hold no aggregate), their SQL, and the variables among them.
	bool aggregated = false;
	bool rollup = false;
	bool implicit_keys = false;
	bool grouped = false;         // a GROUP BY is written
	bool derived_per_row = false; // derived values read per row: the keys make every row a group
	std::vector<const Node *> key_nodes;
	std::vector<std::vector<std::string>> key_sql; // per key node
	std::vector<int> keyed_sources;
	std::vector<Aggregate> aggregates;
	std::vector<Fragment> fragments;
	int aggregate_depth = 0;                      // inside a root-level aggregate's argument or filters
	std::set<int> numbered;                       // sources read with a row number as their identity
	std::vector<int> kept;                        // root items the block joins; the others it may quantify
	std::vector<int> block_key_reads;             // root items the block's keys read
	std::vector<std::vector<int>> key_node_reads; // per key node: the root items it reads
	bool optional_root = false;                   // an optional source in the root: its copies keep every item
	std::string block_from;                       // the block's join tree, copied by derived aggregates
	std::vector<std::string> block_where;         // its WHERE conjuncts that hold no aggregate
	std::vector<Cond> block_conds;                // its conjuncts, to place them again in a copy
	SharedRows shared;
	bool tests_nothing = false; // a keyless block whose aggregates each have a table: one row, over no rows too
	std::string shared_cte();
	// grouped_statements.cpp: the block's statement from SELECT on, its groups read from the shared
	// rows; nothing where it reads more of its items than its keys.
	std::optional<std::string> groups_of_shared_rows(const std::string &select, const std::string &after_from);
	// The block's statement from SELECT on, its facts grouped before the variables its keys fix
	// are joined to the groups; nothing where it has another shape.
	std::optional<std::string> facts_first(const std::vector<Column> &columns, const std::vector<std::string> &having,
	                                       const std::string &tail, const Reduction &tree);
	std::vector<bool> aggregate_columns; // output columns holding an aggregate read in the block
	std::vector<std::string> laterals;
	std::vector<std::string> hoisted_keys; // hoisted values read outside any aggregate call
	bool distinct = false;
	bool contradiction = false;
	std::map<const Node *, int> optional_links; // optional link conjunct -> the source it binds
	// The aggregates that opened a scope of their own, and the scopes of those that stand more than
	// once (the same aggregate met again reads in the first one's scopes).
	std::vector<const Node *> scoped_aggregates;
	std::set<int> repeated_scopes;
	// The counts compared with zero, tests of existence, met while scopes are collected.
	std::set<const Node *> existence_counts;

	// The scope an expression of `scope` renders in: one without sources of its own is transparent.
	int effective(int scope) const;

private:
	void read_sections();
	std::string ctes_prefix();
	size_t own_ctes = 0; // entries of Context::ctes this block added
};

// Stops the collectors for a while: an aggregate's own reads are recorded apart, and count for
// its block only once its form is known.
class SuspendRefs {
public:
	explicit SuspendRefs(Block &block) : block_(block) {
		saved_.swap(block_.refs);
	}
	~SuspendRefs() {
		block_.refs.swap(saved_);
	}
	SuspendRefs(const SuspendRefs &) = delete;
	SuspendRefs &operator=(const SuspendRefs &) = delete;

private:
	Block &block_;
	std::vector<std::vector<int> *> saved_;
};

// Collects the items read while it lives.
class RefScope {
public:
	RefScope(Block &block, std::vector<int> &into) : block_(block) {
		block_.refs.push_back(&into);
	}
	~RefScope() {
		block_.refs.pop_back();
	}
	RefScope(const RefScope &) = delete;
	RefScope &operator=(const RefScope &) = delete;

private:
	Block &block_;
};

// The decoded name of a node in lower case.
std::string lower(std::string_view text);
// Wraps a conjunction of conditions: one stays as it is, several go in one pair of parentheses.
std::string and_all(const std::vector<std::string> &parts);
// Whether `sql` is one parenthesised unit: "(" ... ")" with the first "(" closed at the end.
bool one_unit(std::string_view sql);
std::string as_unit(const std::string &sql);

} // namespace vesk::compile
