c = Customer.ref()
d = Customer.ref()
result = where(c.referred == d).select(c.name, d.name.alias("referred")).to_dict()
