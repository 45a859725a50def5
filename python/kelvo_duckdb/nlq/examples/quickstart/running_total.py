o = Order.ref()
c = Customer.ref()
result = where(o.customer == c).select(
    c.name, o.oid, rank(desc(o.total)).alias("rank"), cumsum_asc(o.total, o.oid).per(c).alias("running")).to_dict()
