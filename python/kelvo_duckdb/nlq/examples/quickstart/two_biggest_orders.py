o = Order.ref()
result = where(top(2, desc(o.total))).select(o.oid, o.total).to_dict()
