o = Order.ref()
c = Customer.ref()
# Each customer counts once per city, however many orders it placed.
result = where(o.customer == c).select(c.city, count(c).alias("buyers"), sum(o.total).alias("spent")).to_dict()
