c = referrals.Node.ref()
group = Integer.ref()
result = where(referrals.weakly_connected_component()(c, group)).select(c.name, group.alias("group")).to_dict()
