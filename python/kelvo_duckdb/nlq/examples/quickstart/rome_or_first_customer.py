c = Customer.ref()
result = union(where(c.city == "Rome").select(c.name), where(c.cid == 1).select(c.name)).to_dict()
