o = Order.ref()
c = Customer.ref()
result = where(o.customer == c, top(1, desc(o.total)).per(c)).select(c.name, o.total).to_dict()
