// kelvo_duckdb.model: the Model, the database context every declaration and query hangs on.
// Its state is typed (kelvo/common/state/model_state.hpp); the instance __dict__ still takes whatever
// else a caller stores on a model.
#include "kelvo/modelling/model/model.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/subclass.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/compiler/plan_cache.hpp"
#include "kelvo/database/connection/model_connection.hpp"
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/execution/pipeline/model_hooks.hpp"
#include "kelvo/language/data/model_data.hpp"
#include "kelvo/language/paths/path_walks.hpp"
#include "kelvo/language/paths/rpq_query.hpp"
#include "kelvo/language/query/active_model.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/concept_schema.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/readings.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/modelling/model/binders.hpp"
#include "kelvo/modelling/model/model_helpers.hpp"
#include "kelvo/modelling/model/model_ranges.hpp"
#include "kelvo/modelling/model/model_sql.hpp"
#include "kelvo/modelling/model/register_fks.hpp"
#include "kelvo/modelling/model/scalar_variables.hpp"
#include "kelvo/rules/datalog/semiring.hpp"

#include <string>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.model";
constexpr const char *kRefusal =
    "vesk extension could not be loaded -- this Model cannot compile queries without it (see the 'Error loading "
    "vesk: ...' message above for the specific cause). Common causes: the extension hasn't been built "
    "(`scripts/setup` in a checkout, or `pip install` of the package, builds it) or the wheel's bundled binary is "
    "missing; or, if you passed your own connection=, it "
    "wasn't created with allow_unsigned_extensions=true (vesk is unsigned). Pass require_extension=False to "
    "construct a degraded Model anyway (e.g. for static inspection or tests that never evaluate a query); "
    "model.extension_loaded reports the actual state either way.";

// -- containers that mark the schema dirty ------------------------------------------------------

nb::object make_dirty_set_dict() {
	// UserDict is used because its update, setdefault, pop and the like go through __setitem__ and
	// __delitem__, so the two overrides below catch them. A subclass of the built-in dict would
	// let those calls change the contents unmarked.
	nb::object user_dict = nb::module_::import_("collections").attr("UserDict");
	nb::dict ns;
	ns["__init__"] =
	    subclass_method("__init__", [user_dict](nb::handle self, nb::handle model, nb::args args, nb::kwargs kwargs) {
		    // Stored before the base constructor runs: initial items pass through __setitem__,
		    // which reads _model to mark the schema.
		    nb::setattr(self, "_model", model);
		    user_dict.attr("__init__")(self, *args, **kwargs);
	    });
	ns["__setitem__"] = subclass_method("__setitem__", [user_dict](nb::handle self, nb::handle key, nb::handle value) {
		user_dict.attr("__setitem__")(self, key, value);
		mark_schema_dirty(self.attr("_model"));
	});
	ns["__delitem__"] = subclass_method("__delitem__", [user_dict](nb::handle self, nb::handle key) {
		// Changed first, marked second: an operation that raises, such as deleting an unknown key,
		// leaves the schema flag alone.
		user_dict.attr("__delitem__")(self, key);
		mark_schema_dirty(self.attr("_model"));
	});
	return make_subclass("_DirtySetDict", user_dict, ns, kModule);
}

// Of the list methods only append marks the schema. extend, insert, item assignment and removal
// are the plain ones, so an entry that must reach the schema has to come in through append; items
// given to the constructor mark nothing either.
nb::object make_dirty_append_list() {
	nb::handle list_type = reinterpret_cast<PyObject *>(&PyList_Type);
	nb::dict ns;
	ns["__init__"] = subclass_method("__init__", [list_type](nb::handle self, nb::handle model, nb::args args) {
		list_type.attr("__init__")(self, *args);
		nb::setattr(self, "_model", model);
	});
	ns["append"] = subclass_method("append", [list_type](nb::handle self, nb::handle item) {
		list_type.attr("append")(self, item);
		mark_schema_dirty(self.attr("_model"));
	});
	return make_subclass("_DirtyAppendList", list_type, ns, kModule);
}

// -- rule_only_change ---------------------------------------------------------------------------

// A `with` block over one of the model's flags; the tag only gives each block its own type.
template <int Tag>
struct ModelFlagBlock {
	nb::object model;
	// The flag's value on entry, kept as a Python object; None until the block is entered.
	nb::object previous;

	// Lists the held references for gc_slots, so the cyclic collector can see them. A further
	// object field has to be added here too.
	template <class F>
	void for_each_ref(F &&f) {
		f(model);
		f(previous);
	}
};
using RuleOnlyChange = ModelFlagBlock<0>;
using DeferredEvaluation = ModelFlagBlock<1>;

// -- construction -------------------------------------------------------------------------------

nb::dict default_config() {
	// A fresh dictionary on each call, since raw_connection adds the caller's entries to it. The
	// entry lets DuckDB load vesk, which is unsigned.
	nb::dict config;
	config["allow_unsigned_extensions"] = "true";
	return config;
}

nb::object open_database(const nb::object &db_path, nb::handle config) {
	return nb::module_::import_("duckdb").attr("connect")(db_path, "config"_a = config);
}

struct RawConnection {
	nb::object con;
	// True when the connection was made by open_database. model_init closes such a connection if
	// it refuses the model, and leaves one supplied by the caller open.
	bool opened_here;
};

// Tries the sources in order of precedence: a connection handed in, one obtained from a
// configuration object that has get_connection, then a new one on db_path. With a connection
// given, config and db_path are not looked at.
RawConnection raw_connection(const nb::object &db_path, nb::handle connection, nb::handle config) {
	if (!connection.is_none()) {
		return {nb::borrow(connection), false};
	}
	if (!config.is_none() && nb::hasattr(config, "get_connection")) {
		nb::object adopted;
		std::string failure;
		// An ordinary failure along this chain is turned into text and leaves adopted unset, which
		// leads to the warning and the fallback.
		guard_ordinary([&] { adopted = config.attr("get_connection")(nb::none()).attr("get_session")().attr("con"); },
		               [&](nb::python_error &e) { failure = error_text(e); });
		if (adopted.is_valid()) {
			return {adopted, false};
		}
		// The fallback is kept, but never silently: the work now happens in another database.
		py_warn("vesk: the configuration object did not supply a connection (" + failure +
		            "); opening a new connection to " + nb::cast<std::string>(nb::repr(db_path)) + " instead",
		        PyExc_UserWarning, 1);
		// Nothing is read from the configuration object at this point; the new connection gets the
		// defaults alone.
		return {open_database(db_path, default_config()), true};
	}
	// The caller's settings are laid over the defaults: {"threads": 4} gives two entries, and the
	// caller's own allow_unsigned_extensions replaces "true". A config that is neither a
	// dictionary nor able to give a connection is ignored.
	nb::dict merged = default_config();
	if (nb::isinstance<nb::dict>(config) && nb::bool_(config)) {
		for (auto [key, value] : nb::borrow<nb::dict>(config)) {
			merged[key] = value;
		}
	}
	return {open_database(db_path, merged), true};
}

// Order matters here: the connection is opened and wrapped, the extension is loaded, and a refusal
// is raised before the containers exist or the model becomes the active one. A caller who catches
// the refusal therefore still has the earlier active model.
void model_init(nb::handle self, Model &m, nb::object name, nb::object db_path, nb::object connection,
                nb::object config, bool require_extension) {
	m.name = std::move(name);
	m.ref_counter = 0;

	// The environment variable replaces the in-memory default alone; a file path or a connection
	// from the caller wins over it. Passing ":memory:" outright looks the same as the default and
	// is redirected too.
	if (connection.is_none() && nb::isinstance<nb::str>(db_path) && nb::cast<std::string>(db_path) == ":memory:") {
		nb::object env = nb::module_::import_("os").attr("environ");
		if (nb::cast<bool>(env.attr("__contains__")("VESK_DB_PATH"))) {
			db_path = env["VESK_DB_PATH"];
		}
	}
	RawConnection raw = raw_connection(db_path, connection, config);

	// A new model has no queued registrations, so storing the proxy drains nothing.
	m.con = nb::type<ConnectionProxy>()(raw.con, self);
	m.use_cpp_compiler = true;
	// By name until the compiler area offers the plan cache through a header.
	m.plan_cache = new_plan_cache();

	// Takes the model, not the raw connection, so the proxy has to be in m.con by now.
	m.extension_loaded = load_vesk_extension(self);
	if (require_extension && !m.extension_loaded) {
		if (raw.opened_here) {
			// The refusal below is the error the caller sees; a failed close adds nothing to it.
			guard_ordinary([&] { raw.con.attr("close")(); }, [](nb::python_error &) {});
		}
		raise_error(PyExc_RuntimeError, kRefusal);
	}

	m.schema_dirty = true;
	// The container classes are fetched from the module, where bind_model_class has put them, and
	// each container is given the model so that a change to it marks this model's schema.
	// requirements and pending_rules are plain lists and mark nothing.
	nb::module_ mod = submodule(kModule);
	m.concepts = mod.attr("_DirtySetDict")(self);
	m.views = mod.attr("_DirtySetDict")(self);
	m.constraints = mod.attr("_DirtySetDict")(self);
	m.requirements = nb::list();
	m.pending_rules = nb::list();
	m.datalog_rules = mod.attr("_DirtyAppendList")(self);
	m.datalog_dirty = false;
	m.extra_catalog_syncs = mod.attr("_DirtyAppendList")(self);

	set_active_model(self);

	nb::object base = enum_base();
	nb::dict ns;
	ns["_model"] = self;
	ns["__module__"] = kModule;
	// Calling the type of base gives the new class the same metaclass as base. _model in its
	// namespace ties it to this model, so each model has its own BoundEnum.
	m.enum_base = nb::handle(base.type())("BoundEnum", nb::make_tuple(base), ns);
}

// Replaces the connection after sending off a queued catalog batch. The batch goes to the
// connection being replaced, where one is stored, and the assignment comes last: if the drain
// raises, the model keeps the old connection.
void set_con(nb::handle self, nb::handle value) {
	Model &m = nb::cast<Model &>(self);
	if (m.pending_catalog_batch.is_valid() && !m.pending_catalog_batch.is_none()) {
		// The connection stored so far, or the new one when none is stored: a batch queued while
		// the model had no connection must still reach the engine.
		nb::object stored = m.con.is_valid() ? m.con : nb::none();
		nb::object target = stored.is_none() ? nb::borrow(value) : stored;
		// With neither an old nor a new connection the batch stays queued for a later assignment.
		if (!target.is_none()) {
			call_module_function("kelvo_duckdb.catalog_batch", "drain", self, target);
		}
	}
	m.con = nb::borrow(value);
}

// The queries a model starts, built by the query objects and the path area. The areas bound
// after this one add their own entries to the class in their binders: the requirements (run),
// the rules (define), procedures (procedural) and the set operations (surface).
void add_query_entries(nb::handle cls) {
	nb::setattr(cls, "where",
	            nb::cpp_function(
	                [](nb::handle self, nb::args filters) { return new_query(self, nb::tuple(filters)); },
	                nb::is_method(), nb::name("where"),
	                "A new query of the model keeping the bindings where every condition holds: model.where(p.age > "
	                "30).select(p.name)."));
	nb::setattr(cls, "select",
	            nb::cpp_function(
	                [](nb::handle self, nb::args projections) {
		                nb::object query = new_query(self);
		                // The value returned by the query's select is dropped and the query itself
		                // is handed back, so this relies on select changing the query in place.
		                query.attr("select")(*projections);
		                return query;
	                },
	                nb::is_method(), nb::name("select"),
	                "A new query of the model projecting the given expressions: model.select(Person.name).to_df(). "
	                "Plain columns set the rows; an aggregate's .per(...) sets its grain. Without .per(...), an "
	                "aggregate beside aggregates that have one is a single value of the whole query: select(c.name, "
	                "sum(o.amount), sum(o.amount).per(c.city)) shows the total of all orders on every row; "
	                "sum(o.amount).per(c) gives each row its own customer's."));
	nb::setattr(cls, "path",
	            nb::cpp_function([](nb::handle self, nb::args args) { return new_path_pattern(self, nb::tuple(args)); },
	                             nb::is_method(), nb::name("path"),
	                             "A path pattern from the given variables and relationships, for rpq and path queries: "
	                             "model.path(a, knows, b)."));
	nb::setattr(cls, "rpq",
	            nb::cpp_function(&new_rpq_query, nb::is_method(), nb::name("rpq"),
	                             "A regular path query from start along pattern (optionally to end), as a query: "
	                             "model.rpq(a, knows.plus(), b).to_df().",
	                             "start"_a.none(), "pattern"_a.none(), "end"_a.none() = nb::none(),
	                             "selector"_a.none() = nb::none(), "restrictor"_a.none() = nb::none(),
	                             "start_where"_a.none() = nb::none()));
}

} // namespace

// Gives one concept per name. When the name is known, the other arguments are neither compared nor
// applied: a second call with a different identify_by gets the concept as first declared.
nb::object concept_get_or_create(nb::handle self, nb::handle name, nb::handle table_name, nb::handle identify_by,
                                 nb::handle extends, nb::handle identity_includes_type, nb::handle partition_by,
                                 nb::handle partitions, nb::handle sync) {
	// The look-up and the declaration together: two threads asking for one new concept get one.
	LibraryWork work(model_con(self), "the declaration of a concept");
	nb::object concepts = model_concepts(self);
	if (truthy(concepts.attr("__contains__")(name))) {
		nb::object found = concepts[name];
		// The index may know a concept whose table is gone from the database; it is restored
		// before the concept is handed back.
		restore_missing_concept_table(found);
		// done() is called on both normal ways out; an exception leaves work to its destructor
		// without it.
		work.done();
		return found;
	}
	nb::object made =
	    nb::type<Concept>()(self, name, "table_name"_a = table_name, "identify_by"_a = identify_by,
		                    "extends"_a = extends, "identity_includes_type"_a = identity_includes_type,
		                    "partition_by"_a = partition_by, "partitions"_a = partitions, "sync"_a = sync);
	work.done();
	return made;
}

// Registers the container classes first, then the two block types, then Model with its entries.
// The containers are looked up on the module when a model is built, so their attribute names must
// match the ones model_init reads.
void bind_model_class(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	m.attr("_DirtySetDict") = make_dirty_set_dict();
	m.attr("_DirtyAppendList") = make_dirty_append_list();

	nb::class_<RuleOnlyChange>(m, "_RuleOnlyChange", nb::type_slots(gc_slots<RuleOnlyChange>()))
	    .def("__enter__",
		     [](RuleOnlyChange &c) {
		         Model &m = nb::cast<Model &>(c.model);
		         // Nested blocks unwind by the saved value: the outer one saves false, the inner
		         // one true, so leaving the inner block keeps the flag set and leaving the outer
		         // one clears it.
		         c.previous = nb::bool_(m.marking_rule_only);
		         m.marking_rule_only = true;
		         return c.model;
	         })
	    .def("__exit__", [](RuleOnlyChange &c, nb::args) {
		    // Runs on an exception as well, so the flag cannot stick. Returning false lets the
		    // exception go on to the caller.
		    nb::cast<Model &>(c.model).marking_rule_only = truthy(c.previous);
		    return false;
	    });

	nb::class_<DeferredEvaluation>(m, "_DeferredEvaluation", nb::type_slots(gc_slots<DeferredEvaluation>()))
	    .def("__enter__",
		     [](DeferredEvaluation &d) {
		         Model &m = nb::cast<Model &>(d.model);
		         d.previous = nb::bool_(m.deferring_evaluation);
		         m.deferring_evaluation = true;
		         return d.model;
	         })
	    .def("__exit__", [](DeferredEvaluation &d, nb::args exc) {
		    // The flag is restored before the rules are settled, so settling does not start with
		    // evaluation still deferred. An inner block saved true and settles nothing; after an
		    // exception the first item of exc is its type, not None, and settling is skipped.
		    nb::cast<Model &>(d.model).deferring_evaluation = truthy(d.previous);
		    // Only the outermost block settles, and only when it ends normally.
		    if (exc[0].is_none() && !nb::bool_(d.previous)) {
			    model_hooks().settle_rules(d.model);
		    }
		    return false;
	    });

	// Instances take extra attributes through dynamic_attr. The gc slots let the collector free
	// the cycles that arise because the containers and BoundEnum point back at the model.
	nb::class_<Model> cls(m, "Model", "Central database context for the Kelvo semantic layer.", nb::dynamic_attr(),
	                      nb::is_weak_referenceable(), nb::type_slots(gc_slots<Model>()));
	bind_model_state(cls);
	cls.def_prop_rw(
	       "datalog_dirty", [](Model &m) { return m.datalog_dirty; },
	       [](Model &m, nb::handle value) { set_datalog_dirty(m, truthy(value)); }, nb::arg("value").none())
	    .def(
	        "rule_only_change", [](nb::handle self) { return RuleOnlyChange{nb::borrow(self), nb::none()}; },
	        "Declare that the enclosed change adds rules but touches no data.")
	    .def(
	        "__init__",
	        [](nb::pointer_and_handle<Model> v, nb::object name, nb::object db_path, nb::object connection,
			   nb::object config, nb::handle require_extension) {
		        // nanobind passes uninitialised storage here, so the Model is constructed in place
		        // before anything touches a field.
		        new (v.p) Model();
		        // Ready from here on: the constructor's own steps read and write the model's state.
		        nb::inst_mark_ready(v.h);
		        model_init(v.h, *v.p, std::move(name), std::move(db_path), std::move(connection), std::move(config),
				           truthy(require_extension));
	        },
	        "name"_a.none() = "model", "db_path"_a.none() = ":memory:", "connection"_a.none() = nb::none(),
	        "config"_a.none() = nb::none(), "require_extension"_a.none() = true)
	    .def_prop_rw("con", [](nb::handle self) { return model_con(self); }, &set_con, nb::arg("value").none());
	// concepts is a new list on each read, so changing it does not touch the model; concept_index
	// and requirements hand out the live containers.
	cls.def_prop_ro("concepts", [](Model &m) { return nb::list(m.concepts.attr("values")()); })
	    .def_prop_ro("concept_index", [](Model &m) { return m.concepts; })
	    .def_prop_ro("requirements", [](Model &m) { return m.requirements; })
	    .def("Concept", &concept_get_or_create, "name"_a, "table_name"_a.none() = nb::none(),
		     "identify_by"_a.none() = nb::none(), "extends"_a.none() = nb::none(),
		     "identity_includes_type"_a.none() = false, "partition_by"_a.none() = nb::none(),
		     "partitions"_a.none() = nb::none(), "sync"_a.none() = true,
		     "The concept of that name, declared on first use over its table (table_name, else the name): Person = "
		     "model.Concept(\"Person\", identify_by={\"id\": Integer}).");
	cls.attr("_SCALAR_TABLE") = "vesk_scalar";
	cls.attr("_SCALAR_CONCEPT") = "VeskScalar";
	cls.def("_declare_scalar_variable", &declare_scalar_variable, "rel"_a);
	cls.def(
	    "Property",
	    [](nb::handle self, nb::handle fstring, nb::handle column_name, nb::handle mapped_to, nb::handle required,
		   nb::handle inverse, nb::handle short_name, nb::kwargs keywords) {
		    // Unknown keywords are gathered by the extra parameter and refused here; nb::sig keeps
		    // that parameter out of the signature callers see.
		    refuse_keywords("Property", keywords);
		    // A member on no concept at all would be declared silently otherwise.
		    refuse_unreadable_concept(text_value(fstring, "fstring"));
		    // By name until the schema area offers the property class through a header.
		    return nb::type<Property>()(self, fstring, "column_name"_a = column_name, "mapped_to"_a = mapped_to,
			                            "required"_a = required, "inverse"_a = inverse, "short_name"_a = short_name);
	    },
	    "fstring"_a, "column_name"_a.none() = nb::none(), "mapped_to"_a.none() = nb::none(),
	    "required"_a.none() = false, "inverse"_a.none() = nb::none(), "short_name"_a.none() = nb::none(), "keywords"_a,
	    nb::sig("def Property(self, fstring, column_name=None, mapped_to=None, required=False, inverse=None, "
		        "short_name=None) -> object"),
	    "A property declared from its reading, each {Concept} a role and the last the value: age = "
	    "model.Property(\"{Person} is {age:int} years old\").");
	// A reading that names no concept is a single value of the whole model.
	cls.def(
	    "Relationship",
	    [](nb::handle self, nb::handle fstring, nb::handle mapped_to, nb::handle required, nb::handle inverse,
		   nb::handle short_name, nb::kwargs keywords) {
		    refuse_keywords("Relationship", keywords);
		    refuse_unreadable_concept(text_value(fstring, "fstring"));
		    nb::object rel = nb::type<Relationship>()(self, fstring, "mapped_to"_a = mapped_to, "required"_a = required,
			                                          "inverse"_a = inverse, "short_name"_a = short_name);
		    // The relationship is built first, because its roles tell whether the reading names a
		    // concept. With none, the result of declaring a scalar variable from it is returned in
		    // its place. The call goes through self, so a subclass can override the step.
		    if (PyObject_Length(rel.attr("concepts_and_roles").ptr()) == 0) {
			    return self.attr("_declare_scalar_variable")(rel);
		    }
		    return rel;
	    },
	    "fstring"_a, "mapped_to"_a.none() = nb::none(), "required"_a.none() = false, "inverse"_a.none() = nb::none(),
	    "short_name"_a.none() = nb::none(), "keywords"_a,
	    nb::sig("def Relationship(self, fstring, mapped_to=None, required=False, inverse=None, short_name=None) -> "
		        "object"),
	    "A relationship declared from its reading, each {Concept} a role: knows = model.Relationship(\"{Person} knows "
	    "{Person}\").");
	// The data sources, by name until the data area offers them through a header.
	cls.def(
	    "Table", [](nb::handle self, nb::handle table_name) { return table(self, table_name); }, "table_name"_a,
	    "The model's data source over an existing table, to load facts from: src = model.Table(\"raw_people\").");
	cls.def(
	    "data", [](nb::handle self, nb::handle df) { return data(self, df); }, "df"_a,
	    "Wraps a pandas DataFrame for fact loading.");
	cls.def(
	    "range", [](nb::handle self, nb::args args) { return range_(self, args); }, "args"_a,
	    "A data source over the integers of range(stop), range(start, stop) or range(start, stop, step), one row each: "
	    "days = model.range(1, 8).");
	cls.def(
	    "exec_sql",
	    [](nb::handle self, nb::handle query, nb::handle raise_on_error) {
		    return exec_sql(self, query, truthy(raise_on_error));
	    },
	    "query"_a, "raise_on_error"_a.none() = false,
	    "Runs the SQL on the model's connection and gives its rows as JSON text (\"[]\" after printing the error, "
	    "unless raise_on_error): model.exec_sql(\"SELECT count(*) AS n FROM person\"). The same method is "
	    "model.exec_gql, its second name.");
	add_query_entries(cls);
	cls.def("register_fks", &register_fks, "connection"_a.none() = nb::none(),
	        "Discovers and registers all valid foreign key constraint hints in DuckDB.");
	// Creates the block and no more; the flag is not touched until a with statement enters it, so
	// a bare call defers nothing.
	cls.def(
	    "deferred_evaluation", [](nb::handle self) { return DeferredEvaluation{nb::borrow(self), nb::none()}; },
	    "A context manager holding rule evaluation until it exits, then evaluating once: with "
	    "model.deferred_evaluation(): model.define(...).");
	// Has to follow the definition of exec_sql, and shares that function object: a subclass that
	// overrides exec_sql does not change exec_gql.
	cls.attr("exec_gql") = cls.attr("exec_sql");
}

} // namespace kelvo
