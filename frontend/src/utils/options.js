// The option lists every select of the UI takes its options from, in the order shown.

// The platforms with their label, logo (under public/images/) and what can be collected on them.
export const platformOptions = [
  { value: 'taobao', label: '淘宝', logo: 'taobao.svg', canGoodsTask: true, canShopTask: true, canBatchSku: true, canBatchComment: true },
  { value: 'tmall', label: '天猫', logo: 'tmall.svg', canGoodsTask: true, canShopTask: true, canBatchSku: true, canBatchComment: true },
  { value: 'jd', label: '京东', logo: 'jd.svg', canGoodsTask: true, canShopTask: true, canBatchSku: true, canBatchComment: true },
  { value: 'douyin', label: '抖音', logo: 'douyin.svg', canGoodsTask: false, canShopTask: false, canBatchSku: true, canBatchComment: false },
]

export const goodsTaskPlatforms = platformOptions.filter((p) => p.canGoodsTask)
export const shopTaskPlatforms = platformOptions.filter((p) => p.canShopTask)
export const skuTaskPlatforms = platformOptions.filter((p) => p.canBatchSku)
export const commentTaskPlatforms = platformOptions.filter((p) => p.canBatchComment)

export const platformNames = { taobao: '淘宝', tmall: '天猫', jd: '京东', douyin: '抖音', pdd: '拼多多' }

// The address of a platform's logo image.
export function platformLogo(option) {
  return `/images/${option.logo}`
}

export const runStateOptions = [
  { value: 0, label: '等待执行' },
  { value: 1, label: '执行中' },
  { value: 2, label: '执行失败' },
  { value: 3, label: '执行成功' },
]

export const yesNoOptions = [
  { value: true, label: '是' },
  { value: false, label: '否' },
]

export const skuStateOptions = [
  { value: 0, label: '未采集' },
  { value: 1, label: '已采集' },
]

// How the collector opens a page.
export const openTypeOptions = [
  { value: 0, label: '新标签' },
  { value: 1, label: '新窗口' },
]
