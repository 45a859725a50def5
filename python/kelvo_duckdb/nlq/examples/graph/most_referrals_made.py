c = Customer.ref()
made = Integer.ref()
result = where(referrals.outdegree()(c, made), made > 0).select(c.name, made.alias("referrals")).to_dict()
