c = Customer.ref()
result = where(c.city == "Oslo").select(c.name).to_dict()
