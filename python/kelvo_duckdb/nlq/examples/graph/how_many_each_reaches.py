u = Customer.ref()
v = Customer.ref()
result = where(referrals.reachable()(u, v)).select(u.name, count(v).per(u).alias("reached")).to_dict()
