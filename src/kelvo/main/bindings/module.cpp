// The module init: each area binds its own modules; this file only calls them, in an order in which
// everything an area needs at bind time is already there. Most areas need nothing of another when
// they bind (what they call is reached when it runs); the comments name the exceptions.
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/core/uninitialised.hpp"
#include "kelvo/compile/compiler/bind.hpp"
#include "kelvo/compile/graph/bind.hpp"
#include "kelvo/compile/optimizer/bind.hpp"
#include "kelvo/compile/rewrite/bind.hpp"
#include "kelvo/compile/sync/bind.hpp"
#include "kelvo/database/catalog/bind.hpp"
#include "kelvo/database/connection/bind.hpp"
#include "kelvo/database/load/bind.hpp"
#include "kelvo/database/proxy/bind.hpp"
#include "kelvo/execution/pipeline/bind.hpp"
#include "kelvo/execution/recommend/bind.hpp"
#include "kelvo/execution/run/bind.hpp"
#include "kelvo/execution/split/bind.hpp"
#include "kelvo/language/data/bind.hpp"
#include "kelvo/language/expr/bind.hpp"
#include "kelvo/language/paths/bind.hpp"
#include "kelvo/language/query/bind.hpp"
#include "kelvo/language/schema/bind.hpp"
#include "kelvo/language/std/bind.hpp"
#include "kelvo/language/types/bind.hpp"
#include "kelvo/main/package/bind.hpp"
#include "kelvo/main/testing/bind.hpp"
#include "kelvo/modelling/define/bind.hpp"
#include "kelvo/modelling/model/bind.hpp"
#include "kelvo/modelling/procedural/bind.hpp"
#include "kelvo/modelling/surface/bind.hpp"
#include "kelvo/reasoners/predictive/bind.hpp"
#include "kelvo/reasoners/prescriptive/bind.hpp"
#include "kelvo/rules/datalog/bind.hpp"
#include "kelvo/rules/fivm/bind.hpp"

NB_MODULE(_kelvo, m) {
	kelvo::init_submodules(m);
	// A package of the layout that has modules of its own beside C++ ones.
	kelvo::submodule("kelvo_duckdb.compiler");

	kelvo::bind_optimizer(m); // the filter passes the serializer runs
	kelvo::bind_proxy(m);     // ConnectionProxy and its ReentrantLock
	kelvo::bind_catalog(m);   // the registration queue and the column cache
	kelvo::bind_sync(m);      // after the proxy: the resync locks are its ReentrantLock
	kelvo::bind_load(m);      // before the schema: the property module copies two loader functions
	kelvo::bind_expr(m);      // the node family
	kelvo::bind_query(m);     // after the nodes: the column references and the case chain are nodes
	kelvo::bind_types(m);     // after the nodes: PrimitiveReference is one
	kelvo::bind_schema(m);    // after the nodes, the loaders and the queue
	kelvo::bind_paths(m);     // after the schema: the walk variables are ConceptReferences
	kelvo::bind_std(m);       // after the paths: std.paths offers their classes, alglib takes Relationship
	kelvo::bind_graph(m);     // after the schema: the graph algorithm's relationship is a Relationship
	kelvo::bind_predictive(m);
	kelvo::bind_data(m);     // after the nodes: DataColumnReference is one
	kelvo::bind_compiler(m); // after the aggregate and window nodes, which compiler.utils lists
	kelvo::bind_model(m);
	kelvo::bind_rewrite(m);   // after the query objects, the window nodes and the compiler helpers
	kelvo::bind_datalog(m);   // after the schema, the catalog sync and the serializer
	kelvo::bind_fivm(m);      // after the rule modules, whose bridge entries it defines
	kelvo::bind_pipeline(m);  // after the compiler: it sets the package's compile_query
	kelvo::bind_recommend(m); // after the schema and the query objects, whose nodes it reads
	kelvo::bind_split(m);
	kelvo::bind_run(m); // after the query objects and the model: it adds their running methods
	kelvo::bind_define(m);
	kelvo::bind_procedural(m);
	kelvo::bind_prescriptive(m); // after the model and the rules it declares through
	kelvo::bind_package(m);
	kelvo::bind_surface(m); // after the query objects and the nodes, whose classes it names
	kelvo::bind_testing(m); // after the proxy: it hands out the proxy's lock class
	kelvo::bind_connection(m);
	// Last: every class is bound, so each C++-backed method gets its guard.
	kelvo::refuse_uninitialised_instances(m);
}
