o = Order.ref()
c = Customer.ref()
# to_df() gives a read-only frame: sort it, take the first rows, then materialise them.
frame = where(o.customer == c).select(o.oid, c.name, o.total).to_df()
result = frame.sort_values("total", ascending=False).head(3).to_dict()
