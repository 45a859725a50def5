// kelvo_duckdb.model_rules: define's classification (a view, a body-less rule, or facts), the
// view registration, and the settling of body-less rules: a computed property becomes one UPDATE
// (and the member's definition), a creation that reads other concepts a standing Datalog rule,
// anything else a one-time load.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/held_context.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/execution/pipeline/pipeline.hpp"
#include "kelvo/execution/pipeline/select_cut.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/concept_schema.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/modelling/define/binders.hpp"
#include "kelvo/modelling/define/fact_fields.hpp"
#include "kelvo/modelling/define/loaders.hpp"
#include "kelvo/rules/datalog/registration.hpp"
#include "kelvo/rules/datalog/rule_result.hpp"
#include "kelvo/rules/datalog/semiring.hpp"

#include <string>
#include <vector>

namespace kelvo {

namespace {

// Decides what a model's define does with its consequences and carries it out. A view is
// registered on the spot and plain facts are loaded on the spot; a consequence that computes or
// reads something makes the whole call wait as one RuleBuilder in the model's pending list. A
// builder leaves that list in one of two ways: its where(...) gives it a body and defines it
// through a query, or flush_pending_rules settles it without one. The pending list is the shared
// state: the self-reference check reads it too, because a waiting definition is not yet stored on
// its member.
nb::str text(const std::string &s) {
	return nb::str(s.data(), s.size());
}

// -- RuleBuilder ---------------------------------------------------------------------------------

// A body-less rule waiting in the model's pending list: the consequences exactly as define got
// them. No equality of its own: two builders are the same only as one object.
struct RuleBuilder {
	nb::object model, consequences;

	// Hands both Python references to the garbage collector slots the class is bound with. The
	// model's pending list holds the builder and the builder holds the model, a cycle that
	// reference counts alone can't free, so a Python reference added to the struct has to be
	// visited here as well.
	template <class F>
	void for_each_ref(F &&f) {
		f(model);
		f(consequences);
	}
};

// Creates the list on first use and stores it back on the model, so that later appends and the
// flush work on one and the same list object.
nb::object pending_list(nb::handle model) {
	nb::object pending = state_get(model, &Model::pending_rules, "_pending_rules");
	if (!pending.is_valid()) {
		pending = nb::list();
		state_set(model, &Model::pending_rules, "_pending_rules", pending);
	}
	return pending;
}

// Goes through the Python type and not the C++ constructor, because the bound __init__ is what
// appends the builder to the pending list. Calling this therefore already queues the rule.
nb::object new_rule_builder(nb::handle model, nb::handle consequences) {
	return nb::type<RuleBuilder>()(model, consequences);
}

// Removes `builder` itself (not an equal one) from the pending list; false when it was not there.
bool take_pending(nb::handle model, nb::handle builder) {
	nb::object pending = state_get(model, &Model::pending_rules, "_pending_rules");
	if (!pending.is_valid() || pending.is_none()) {
		return false;
	}
	size_t n = nb::len(pending);
	for (size_t i = 0; i < n; ++i) {
		// The index stays valid because the function returns right after the pop; going on would
		// run past the shortened list.
		if (nb::object(pending[i]).is(builder)) {
			pending.attr("pop")(i);
			return true;
		}
	}
	return false;
}

// Gives a waiting rule its body. The builder is taken out of the pending list before the query's
// define runs, otherwise the next flush would apply the same consequences again, this time without
// the filters.
nb::object rule_builder_where(nb::handle self, nb::args filters) {
	auto &b = nb::cast<RuleBuilder &>(self);
	take_pending(b.model, self);
	new_query(b.model, nb::list(filters)).attr("define")(*nb::tuple(b.consequences));
	return b.model;
}

// Names a rule for its RuleResult by its first consequence: a consequence on the member age of
// Person reads "Person.age", anything without a prop_ref is given as its own text. An ordinary
// Python error on the way falls back to the builder's repr, so that a rule that is hard to
// describe doesn't replace the outcome being reported.
std::string describe_rule_builder(nb::handle builder) {
	try {
		nb::object first = builder.attr("consequences")[nb::int_(0)];
		nb::object prop_ref = attr_or(first, "prop_ref", nb::none());
		if (prop_ref.is_none()) {
			return text_of(first);
		}
		nb::object concept_ref = attr_or(prop_ref, "concept_ref", nb::none());
		nb::object cpt = attr_or(concept_ref, "concept", concept_ref);
		nb::object name = attr_or(cpt, "_concept_name", nb::none());
		// An absent or empty _concept_name falls back to name; if that is empty as well, the text
		// of the whole consequence is used below.
		if (name.is_none() || !truthy(name)) {
			name = attr_or(cpt, "name", nb::none());
		}
		if (!name.is_none() && truthy(name)) {
			return text_of(name) + "." + text_of(prop_ref.attr("name"));
		}
		return text_of(first);
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		return repr_text(builder);
	}
}

// -- classification ------------------------------------------------------------------------------

bool is_view_form(nb::args rules) {
	// The length is tested first, so both subscripts exist. The first argument must be the concept
	// itself, not a reference to it, and anything with a select attribute counts as the query.
	return nb::len(rules) == 2 && kind_of(rules[0]) == ExprKind::Concept && nb::hasattr(rules[1], "select");
}

// Tells whether a consequence has to wait for a body or a flush. Calls and expressions always do,
// even with a literal value. An entity creation does only when one of its values is read or
// computed: Person.new(id=1, name="Ann") is a fact and loads at once, while
// Person.new(id=Order.id) waits.
bool heads_a_rule(nb::handle rule) {
	ExprKind k = kind_of(rule);
	if (k == ExprKind::RelationshipCall || k == ExprKind::PropertyReferenceCall || k == ExprKind::Expression) {
		return true;
	}
	if (auto fields = entity_creation_fields(rule)) {
		for (auto [name, v] : nb::borrow<nb::dict>(fields->properties)) {
			ExprKind vk = kind_of(v);
			// A look-up names the entity a link goes to: a plain fact, like the entity's own key.
			if (vk == ExprKind::ConceptReference && lookup_fields_of(v).is_valid()) {
				continue;
			}
			if (vk == ExprKind::Concept || vk == ExprKind::ConceptReference || vk == ExprKind::Expression ||
			    vk == ExprKind::FunctionCall || vk == ExprKind::PropertyReference || vk == ExprKind::Aggregate) {
				return true;
			}
		}
	}
	return false;
}

// -- views ---------------------------------------------------------------------------------------

void quietly(nb::handle con, const char *sql) {
	// The setting only steers the compile; a connection without it compiles the same.
	guard_ordinary([&] { con.attr("execute")(sql); }, [](nb::python_error &) {});
}

// Asks the catalog first, since selecting from a table that doesn't exist would raise. The name is
// matched there as plain text through a parameter, and quoted as an identifier only in the second
// statement.
bool table_holds_rows(nb::handle model, const std::string &table) {
	nb::object con = model_con(model);
	nb::object found = fetch_one(con,
	                             nb::str("SELECT count(*) FROM duckdb_tables() WHERE table_name = ? AND schema_name = "
	                                     "current_schema() AND database_name = current_database()"),
	                             nb::make_tuple(text(table)));
	if (nb::cast<long long>(found[0]) == 0) {
		return false;
	}
	// EXISTS needs one row to answer, so a large table is not counted.
	return truthy(fetch_one(con, text("SELECT EXISTS (SELECT 1 FROM " + quote_identifier(table) + ")"))[0]);
}

// Works in an order that keeps the concept usable if a step fails: refuse a table with rows,
// declare the members the query yields, compile the query, and only then drop the table and
// register the view.
nb::object register_view(nb::handle model, nb::handle cpt, nb::handle query) {
	Concept &c = concept_fields(cpt);
	// The view takes the concept's table's place, and the table goes: rows it holds would be lost.
	if (!c.table().empty() && table_holds_rows(model, c.table())) {
		raise_error(PyExc_ValueError,
		            "define(" + c.concept_name + ", query) would make " + c.concept_name + " a view, but its table " +
		                repr_text(text(c.table())) +
		                " holds rows, which the view would replace for good. Define the view on a concept of its "
		                "own, or empty the table first.");
	}
	nb::dict members = nb::borrow<nb::dict>(c.properties);
	// Each projection that has a name becomes a member of the concept unless it is one already. An
	// alias wins over the member's own name: age under the alias years declares years, a bare age
	// declares age. A projection with neither declares nothing. New members are declared as
	// String.
	for (nb::handle p : query.attr("projections")) {
		nb::object expr = nb::borrow(p), column = nb::none();
		if (kind_of(p) == ExprKind::Aliased) {
			auto &a = nb::cast<AliasedExpression &>(p);
			expr = a.expr;
			column = a.alias_name;
		} else if (PropertyReference *ref = member_reference(p)) {
			column = ref->name;
		}
		if (column.is_none() || !truthy(column) || members.contains(column)) {
			continue;
		}
		new_property(model, "{Concept:" + c.concept_name + "} has {Primitive:String:" + text_of(column) + "}");
	}
	nb::object con = model_con(model);
	// The setting is on for this one compile only. It belongs to the connection, so it is switched
	// off on the failing path as well, or later compiles would run under it.
	quietly(con, "SET vesk_no_asserted_key_elimination=true");
	nb::object sql;
	try {
		sql = compile_query(query, true);
	} catch (...) {
		quietly(con, "SET vesk_no_asserted_key_elimination=false");
		throw;
	}
	quietly(con, "SET vesk_no_asserted_key_elimination=false");
	// Comes after the compile on purpose: a query that doesn't compile leaves the table in place.
	if (!c.table().empty()) {
		quietly(con, ("DROP TABLE IF EXISTS " + quote_identifier(c.table()) + ";").c_str());
	}
	fetch_all(con, nb::str("SELECT vesk_register_view(?, ?)"), nb::make_tuple(text(c.concept_name), sql));
	// Kept under the concept's name, so defining the view again replaces the earlier SQL.
	state_attr(model, &Model::views, "views")[text(c.concept_name)] = sql;
	return nb::borrow(model);
}

// Declared ahead for define; the body stands further down, next to the computed-property helpers
// it relies on.
void refuse_definitions_from_themselves(nb::handle model, nb::handle consequences);

// One consequence that heads a rule makes the whole call wait, plain facts beside it included,
// since the builder keeps all the arguments together. The caller gets that builder back and can
// call where on it; a view or a load returns the model.
nb::object define(nb::handle model, nb::args rules) {
	if (is_view_form(rules)) {
		return register_view(model, rules[0], rules[1]);
	}
	for (nb::handle rule : rules) {
		if (heads_a_rule(rule)) {
			// Runs before the builder is made, because making it queues it. A refused definition
			// thus never reaches the pending list.
			refuse_definitions_from_themselves(model, rules);
			return new_rule_builder(model, rules);
		}
	}
	load_facts(model, rules);
	return nb::borrow(model);
}

// Each consequence its own rule with an empty body, so that facts about a relation that rules also
// derive are united with the derived rows at every evaluation instead of being recomputed away.
nb::object define_facts(nb::handle model, nb::args consequences) {
	nb::object rules = state_attr(model, &Model::datalog_rules, "datalog_rules");
	for (nb::handle cons : consequences) {
		// The head is a list of one: two facts given in one call become two rules, each checked
		// before it is added.
		nb::list head;
		head.append(cons);
		nb::object rule =
		    module_attr("kelvo_duckdb.compiler.datalog_compiler", "DatalogRule")(head, new_query(model, nb::list()));
		refuse_unregistrable_rule(model, rule);
		rules.attr("append")(rule);
	}
	// The dirty mark is set while the model's rule_only_change() context is held; the context is
	// left when this function's scope ends.
	HeldContext rule_only(model.attr("rule_only_change")());
	nb::setattr(model, "datalog_dirty", nb::bool_(true));
	return nb::borrow(model);
}

// -- computed properties -------------------------------------------------------------------------

// Every variable the value reads, in the order the walk meets them.
struct Variables : VariableSink {
	std::vector<nb::object> found;
	// A variable met twice is stored twice. The list is only tested for being empty and walked to
	// compare concepts, so repeats change nothing.
	void add(nb::handle v) override {
		found.push_back(nb::borrow(v));
	}
};

// Reduces a variable to its concept, so that two variables can be compared by object identity even
// when one is a reference and the other the concept itself.
nb::object concept_of_variable(nb::handle var) {
	if (ConceptReference *r = as_concept_reference(var)) {
		return r->cpt;
	}
	return attr_or(var, "concept", var);
}

[[noreturn]] void refuse_shape(const std::string &name, const std::string &sql) {
	raise_error(PyExc_ValueError,
	            "model.define(" + name +
	                "(...)) with no .where(...) is written by one UPDATE of the concept's own "
	                "rows, but its value compiles to SQL of another shape (a join, a condition, a subtype union or a "
	                "common table expression): " +
	                sql + " -- give the value a body with .where(...), or compute it separately and load it back.");
}

void print_failure(const std::string &name, const std::string &update, const std::string &error) {
	py_print("\n--- ERROR COMPUTING PROPERTY DEFINITION ---\nProperty: " + name +
	             "\nSQL: " + (update.empty() ? std::string("(not built)") : update) + "\nError: " + error + "\n",
	         Stream::Out, true);
}

// The member's column and the concept's key columns, quoted.
std::string member_column_sql(nb::handle prop_obj, const std::string &name) {
	if (Property *p = as_property(prop_obj)) {
		// An explicit column name wins over the member's name; an empty one counts as not given.
		if (p->column_name && !p->column_name->empty()) {
			return quote_identifier(*p->column_name);
		}
	}
	return quote_identifier(name);
}

// The result is never empty: a concept whose identity scheme lists no keys is matched by its
// primary-key column. The UPDATE built from it relies on this, as its WHERE would otherwise have
// no condition.
std::vector<std::string> key_columns(nb::handle cpt) {
	std::vector<std::string> keys;
	for (nb::handle key : identity_scheme(cpt).keys()) {
		keys.push_back(identity_key_column(cpt, key));
	}
	if (keys.empty()) {
		keys.push_back(text_of(get_pk_column(cpt)));
	}
	return keys;
}

// Compiles the value as a select of its own, cuts the single expression out of that SQL and puts
// it into an UPDATE of the concept's table. A value that reads no variable is assigned to every
// row directly. One that does is computed in a subquery over the same table and matched back to
// each row by key.
void write_computed_property(nb::handle model, nb::handle prop_ref, nb::handle prop_obj, nb::handle base,
                             nb::handle value, bool reads_variables) {
	std::string name = text_of(prop_ref.attr("name"));
	std::string update;
	try {
		std::string sql = text_of(compile_query(model.attr("select")(value), true));
		std::string table = quote_identifier(concept_fields(base).table());
		std::string column = member_column_sql(prop_obj, name);
		// The table is passed only when the value reads variables. No result means that the SQL is
		// not a plain expression over that one table, and the definition is refused with the SQL
		// in the message.
		std::optional<std::string> expr = cut_select_expression(sql, reads_variables ? &table : nullptr);
		if (!expr) {
			refuse_shape(name, sql);
		}
		if (!reads_variables) {
			update = "UPDATE " + table + " SET " + column + " = " + *expr + ";";
		} else {
			std::string keys, match;
			// Builds the key list and the join condition side by side. Keys a and b of table T
			// give the list "a", "b" and the match "T"."a" = __rule_src."a" AND "T"."b" =
			// __rule_src."b".
			for (const std::string &k : key_columns(base)) {
				std::string q = quote_identifier(k);
				keys += (keys.empty() ? "" : ", ") + q;
				match += (match.empty() ? "" : " AND ") + table + "." + q + " = __rule_src." + q;
			}
			// For a table Person with key id and a member double, this reads UPDATE "Person" SET
			// "double" = __rule_src.__rule_val FROM (SELECT "id", <value> AS __rule_val FROM
			// "Person" AS "Person") AS __rule_src WHERE "Person"."id" = __rule_src."id". The inner
			// table is aliased to its own name so that columns qualified by it resolve inside the
			// subquery.
			update = "UPDATE " + table + " SET " + column + " = __rule_src.__rule_val FROM (SELECT " + keys + ", " +
			         *expr + " AS __rule_val FROM " + table + " AS " + table + ") AS __rule_src WHERE " + match + ";";
		}
		model_con(model).attr("execute")(text(update));
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		// The update text is still empty when the failure came before the statement was built,
		// which the message shows as "(not built)". Printing doesn't consume the error: it is
		// thrown on to the flush.
		print_failure(name, update, error_text(e));
		throw;
	}
}

// A single consequence as the PropertyDefinition it states, when it states one.
nb::object normalised(nb::handle cons) {
	if (PropertyReferenceCall *call = member_call(cons)) {
		return nb::type<PropertyDefinition>()(call->prop_ref, call->target);
	}
	if (kind_of(cons) == ExprKind::Expression) {
		auto &e = nb::cast<Expression &>(cons);
		if ((text_is(e.op, "=") || text_is(e.op, "==")) && member_reference(e.left)) {
			return nb::type<PropertyDefinition>()(e.left, e.right);
		}
	}
	return nb::borrow(cons);
}

// Tells a value to be written over the whole concept from one to be loaded as a fact. A literal
// counts as computed: Person.age(5) sets every row by an UPDATE. Wrapped values, concepts,
// references, tuples and lists are loaded, and so is a value for a member reached through a
// look-up, which names particular entities.
bool is_computed(PropertyDefinition &d) {
	nb::handle v = d.value;
	ExprKind k = kind_of(v);
	if (wrapper_of(v).is_valid() || k == ExprKind::Concept || k == ExprKind::ConceptReference ||
	    nb::isinstance<nb::tuple>(v) || nb::isinstance<nb::list>(v)) {
		return false;
	}
	nb::object concept_ref = attr_or(d.prop_ref, "concept_ref", nb::none());
	return !lookup_fields_of(concept_ref).is_valid();
}

// The computed definition a pending rule of the model will save for `member`, else None.
nb::object pending_definition(nb::handle model, nb::handle member) {
	nb::object pending = state_get(model, &Model::pending_rules, "_pending_rules");
	if (!pending.is_valid() || pending.is_none()) {
		return nb::none();
	}
	for (nb::handle builder : pending) {
		nb::tuple consequences(builder.attr("consequences"));
		nb::object single = nb::len(consequences) == 1 ? normalised(consequences[0]) : nb::object();
		PropertyDefinition *d = single.is_valid() ? as_property_definition(single) : nullptr;
		if (d && is_computed(*d) && d->prop_ref.attr("prop_obj").is(member)) {
			return d->value;
		}
	}
	return nb::none();
}

// A computed member read by its own definition, directly or through other computed members, would
// recurse on every later read: refused before the rule is kept.
void refuse_definitions_from_themselves(nb::handle model, nb::handle consequences) {
	for (nb::handle cons : consequences) {
		nb::object single = normalised(cons);
		PropertyDefinition *d = as_property_definition(single);
		if (!d || !is_computed(*d)) {
			continue;
		}
		nb::object target = d->prop_ref.attr("prop_obj");
		// Depth first over what the definitions read, keeping the way each member was reached.
		std::vector<std::pair<nb::object, std::vector<nb::object>>> todo;
		// The walk starts from what the new definition reads, not from the target itself, so
		// meeting the target later always means a cycle. With a defined from b, and b waiting to
		// be defined from a, the ways are a -> b and then a -> b -> a, which is what the message
		// shows.
		for (nb::object &m : members_read(d->value)) {
			todo.push_back({m, {target, m}});
		}
		std::vector<nb::object> seen;
		while (!todo.empty()) {
			// The entry is moved out before the pop, which destroys it; pushing onto the vector
			// below may also reallocate its storage.
			auto [member, way] = std::move(todo.back());
			todo.pop_back();
			if (member.is(target)) {
				std::string cycle;
				for (const nb::object &step : way) {
					cycle += (cycle.empty() ? "" : " -> ") + text_of(step.attr("name"));
				}
				raise_error(PyExc_ValueError,
				            "model.define(" + text_of(target.attr("name")) + "(...)) defines a value from itself (" +
				                cycle +
				                "): a computed member cannot read its own value. To update a property in place, "
				                "write the update in a procedure (with model.procedure(...) as p: ...).");
			}
			// Members are compared by identity. Without this list a cycle among other members that
			// doesn't pass through the target would keep the walk going forever.
			bool known = false;
			for (const nb::object &s : seen) {
				known = known || s.is(member);
			}
			if (known) {
				continue;
			}
			seen.push_back(member);
			// A definition already stored on the member comes before a waiting one. A member with
			// neither is plain stored data and ends this way.
			nb::object definition = computed_definition(member);
			if (definition.is_none()) {
				definition = pending_definition(model, member);
			}
			if (definition.is_none()) {
				continue;
			}
			for (nb::object &next : members_read(definition)) {
				std::vector<nb::object> longer = way;
				longer.push_back(next);
				todo.push_back({next, std::move(longer)});
			}
		}
	}
}

// The concepts whose rows a lone creation follows: every other concept its values read, once each.
nb::list standing_rule_sources(nb::handle consequences) {
	// An empty list means "not a standing rule", which the caller answers with a one-time load;
	// several consequences, or a single one that is no entity creation, give that at once.
	// Person.new(id=Order.id, name=Order.name, kind="x") gives just Order.
	nb::list sources;
	if (nb::len(consequences) != 1) {
		return sources;
	}
	auto fields = entity_creation_fields(consequences[0]);
	if (!fields) {
		return sources;
	}
	nb::object head = fields->concept_obj;
	if (ConceptReference *r = as_concept_reference(head)) {
		head = r->cpt;
	}
	for (auto [name, v] : nb::borrow<nb::dict>(fields->properties)) {
		nb::object candidate;
		if (PropertyReference *ref = member_reference(v)) {
			candidate = ref->concept_ref;
		} else if (kind_of(v) == ExprKind::Concept || kind_of(v) == ExprKind::ConceptReference) {
			candidate = nb::borrow(v);
		} else {
			continue;
		}
		// Has to come before the reference is reduced to its concept, because the look-up is found
		// on the reference. A look-up names an entity to link to and adds no rows to follow.
		if (lookup_fields_of(candidate).is_valid()) {
			continue;
		}
		if (ConceptReference *r = as_concept_reference(candidate)) {
			candidate = r->cpt;
		}
		// The created concept itself is left out, so a creation doesn't follow its own rows.
		if (!as_concept(candidate) || candidate.is(head)) {
			continue;
		}
		bool seen = false;
		for (nb::handle s : sources) {
			seen = seen || s.is(candidate);
		}
		if (!seen) {
			sources.append(candidate);
		}
	}
	return sources;
}

// Tries the narrowest reading first: a single computed property, then a lone creation with
// sources, then a plain load. A builder with several consequences fits neither of the first two
// and goes to load_facts as a whole.
void apply_one_pending_rule(nb::handle model, nb::handle builder) {
	nb::tuple consequences(builder.attr("consequences"));
	nb::object single = nb::len(consequences) == 1 ? normalised(consequences[0]) : nb::object();
	PropertyDefinition *d = single.is_valid() ? as_property_definition(single) : nullptr;
	if (d && is_computed(*d)) {
		Variables vars;
		extract_variables(d->value, vars);
		nb::object base = concept_of_variable(attr_or(d->prop_ref, "concept_ref", nb::none()));
		std::string name = text_of(d->prop_ref.attr("name"));
		// The UPDATE scans only the table of the member's own concept, so a value reading another
		// concept is refused here, before the definition is stored or any SQL is compiled.
		for (const nb::object &v : vars.found) {
			nb::object cpt = concept_of_variable(v);
			if (as_concept(cpt) && !cpt.is(base)) {
				raise_error(PyExc_ValueError,
				            "model.define(" + name +
				                "(...)) with no .where(...) can't compute a value that references a different "
				                "concept (e.g. a cross-concept aggregate(...).per(...) expression) -- this silently "
				                "leaves the property NULL on this build. Compute the value separately (e.g. "
				                "model.select(...).to_df(), or a pandas groupby) and load it back as a plain "
				                "property via Concept.lookup(id=...)." +
				                name + "(value) instead.");
			}
		}
		nb::object prop_obj = d->prop_ref.attr("prop_obj");
		bool reads_variables = !vars.found.empty();
		// Only a value that reads variables is kept as the member's definition. A constant is
		// written into the rows and leaves no definition behind.
		if (reads_variables) {
			nb::setattr(prop_obj, "definition", d->value);
		}
		write_computed_property(model, d->prop_ref, prop_obj, base, d->value, reads_variables);
		return;
	}
	nb::list sources = standing_rule_sources(consequences);
	if (nb::len(sources) > 0) {
		// The source concepts take the place of filters, which gives the creation the body it was
		// declared without.
		new_query(model, sources).attr("define")(*consequences);
		return;
	}
	load_facts(model, consequences);
}

// -- the flush -----------------------------------------------------------------------------------

nb::object flush_pending_rules(nb::handle model, nb::handle on_error) {
	bool raise_mode = text_is(on_error, "raise");
	bool collect_mode = text_is(on_error, "collect");
	nb::object pending = state_get(model, &Model::pending_rules, "_pending_rules");
	if (!pending.is_valid() || pending.is_none() || nb::len(pending) == 0) {
		return raise_mode ? nb::none() : nb::object(nb::list());
	}
	// The batch is a copy and the list is emptied in place before anything runs. Rules declared
	// while the batch is applied land in the same list without disturbing the loop, and a nested
	// flush doesn't see the batch again.
	nb::list batch(pending);
	pending.attr("clear")();
	nb::list results;
	size_t n = nb::len(batch);
	for (size_t i = 0; i < n; ++i) {
		nb::object builder = batch[i];
		try {
			apply_one_pending_rule(model, builder);
		} catch (nb::python_error &e) {
			if (raise_mode || !is_ordinary(e)) {
				// The failing builder and those not attempted go back in front, ahead of any rule
				// declared while this flush ran: a later flush, after an interrupt too, resumes here.
				for (size_t j = n; j > i; --j) {
					// Inserting at the front from last to first keeps the order: with i at 1 in a
					// batch of A, B, C, C goes in first and then B, leaving B, C ahead of newer
					// rules.
					pending.attr("insert")(0, batch[j - 1]);
				}
				throw;
			}
			results.append(new_rule_result(builder, describe_rule_builder(builder), false, e.value()));
			if (collect_mode) {
				pending.attr("append")(builder);
			}
			continue;
		}
		if (!raise_mode) {
			results.append(new_rule_result(builder, describe_rule_builder(builder), true, nb::none()));
		}
	}
	return raise_mode ? nb::none() : nb::object(results);
}

} // namespace

namespace {

// Used both to create the submodule and to find its functions at call time, so the two stay in
// step through this one constant.
constexpr const char *kRules = "kelvo_duckdb.model_rules";

// The model's rule methods, each calling the module's function of its name.
void add_model_methods() {
	// The methods look their function up in the module on each call instead of binding it here, so
	// a function replaced in the module takes effect on the models too. Keywords are accepted only
	// to be refused under the method's own name.
	nb::class_<Model> cls = model_class();
	static const std::string define_doc = std::string("Declares rules that derive facts, views or computed "
	                                                  "properties from queries: model.define(model.where(p.age >= "
	                                                  "18).define(Adult(p))).\n\n") +
	                                      kRecursionHelp;
	nb::setattr(cls, "define",
	            nb::cpp_function(
	                [](nb::handle self, nb::args rules, nb::kwargs keywords) {
		                refuse_keywords("define", keywords);
		                return module_attr(kRules, "define")(self, *rules);
	                },
	                nb::is_method(), nb::name("define"), nb::sig("def define(self, *rules) -> object"),
	                define_doc.c_str()));
	nb::setattr(cls, "define_facts",
	            nb::cpp_function(
	                [](nb::handle self, nb::args consequences, nb::kwargs keywords) {
		                refuse_keywords("define_facts", keywords);
		                return module_attr(kRules, "define_facts")(self, *consequences);
	                },
	                nb::is_method(), nb::name("define_facts"),
	                nb::sig("def define_facts(self, *consequences) -> object"),
	                "Declares facts that hold always, re-derived when the rules are evaluated: "
	                "model.define_facts(Person.new(id=1))."));
	nb::setattr(
	    cls, "flush_pending_rules",
	    nb::cpp_function([](nb::handle self,
		                    nb::handle on_error) { return module_attr(kRules, "flush_pending_rules")(self, on_error); },
		                 nb::is_method(), nb::name("flush_pending_rules"),
		                 "Applies the rules waiting since the last query and gives each one's RuleResult (on_error: "
		                 "\"raise\", \"collect\" or \"skip\"): model.flush_pending_rules().",
		                 "on_error"_a.none() = "raise"));
}

} // namespace

void bind_model_rules(nb::module_ &) {
	nb::module_ helpers = submodule("kelvo_duckdb.model_helpers");
	nb::class_<RuleBuilder>(helpers, "RuleBuilder", nb::type_slots(gc_slots<RuleBuilder>()))
	    .def(
	        "__init__",
	        [](RuleBuilder *self, nb::object model, nb::object consequences) {
		        // The object is built in place first; nb::find then yields the Python object that
		        // wraps it, and that very object goes into the list, which is what the identity
		        // test in take_pending needs. The model is copied rather than moved because the
		        // next statement still uses it.
		        new (self) RuleBuilder{model, std::move(consequences)};
		        pending_list(model).attr("append")(nb::find(self));
	        },
	        "model"_a.none(), "consequences"_a.none())
	    .def_rw("model", &RuleBuilder::model, nb::arg("value").none())
	    .def_rw("consequences", &RuleBuilder::consequences, nb::arg("value").none())
	    .def("where", &rule_builder_where);

	nb::module_ m = submodule(kRules);
	m.def("define", &define, "model"_a, "rules"_a);
	m.def("define_facts", &define_facts, "model"_a, "consequences"_a);
	m.def("flush_pending_rules", &flush_pending_rules, "model"_a.none(), "on_error"_a.none() = "raise");
	m.def("_apply_one_pending_rule", &apply_one_pending_rule, "model"_a.none(), "rule_builder"_a.none());
	m.def("_standing_rule_sources", &standing_rule_sources, "consequences"_a.none());
	m.def("_describe_rule_builder", [](nb::handle b) { return describe_rule_builder(b); }, "rule_builder"_a.none());
	add_model_methods();
}

} // namespace kelvo
