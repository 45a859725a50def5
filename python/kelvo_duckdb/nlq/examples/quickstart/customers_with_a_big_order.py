o = Order.ref()
c = Customer.ref()
result = where(exists(o).where(o.customer == c, o.total > 20)).select(c.name).to_dict()
