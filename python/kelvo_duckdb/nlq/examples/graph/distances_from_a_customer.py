u = Customer.ref()
v = Customer.ref()
steps = Float.ref()
result = where(referrals.distance()(u, v, steps), u.cid == 1).select(v.name, steps.alias("steps")).to_dict()
