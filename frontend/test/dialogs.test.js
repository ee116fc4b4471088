import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { Loading, Notify, Quasar } from 'quasar'
import md5 from 'blueimp-md5'

vi.mock('../src/utils/remote', async (importOriginal) => ({ ...(await importOriginal()), postRemote: vi.fn() }))
const { postRemote } = await import('../src/utils/remote')
const { default: ForgotPasswordDialog } = await import('../src/components/ForgotPasswordDialog.vue')
const { default: RegisterDialog } = await import('../src/components/RegisterDialog.vue')

let notices, errors
beforeEach(() => {
  vi.clearAllMocks()
  document.body.innerHTML = ''
  notices = []
  errors = []
  Notify.create = vi.fn((opts) => {
    ;(opts.type === 'negative' ? errors : notices).push(opts.message)
    return () => {}
  })
  Loading.show = vi.fn()
  Loading.hide = vi.fn()
  postRemote.mockResolvedValue({ errcode: 0 })
})

async function openDialog(component, ...args) {
  const wrapper = mount(component, { attachTo: document.body, global: { plugins: [[Quasar, {}], createPinia()] } })
  await wrapper.vm.open(...args)
  await flushPromises()
  return wrapper
}

function field(test) {
  return document.querySelector(`[data-test=${test}]`)
}

async function type(test, value) {
  const el = field(test)
  el.value = value
  el.dispatchEvent(new Event('input'))
  await flushPromises()
}

async function click(test) {
  field(test).click()
  await flushPromises()
}

describe('the password-reset dialog', () => {
  it('sends the address in lower case, reports success and closes', async () => {
    const wrapper = await openDialog(ForgotPasswordDialog)
    expect(wrapper.emitted('opened')).toHaveLength(1)
    await type('forgot-email', 'Demo@Example.COM')
    await click('forgot-send')
    expect(postRemote).toHaveBeenCalledWith('/resetpassword.send_email', { email: 'demo@example.com' })
    expect(notices).toEqual(['邮件发送成功'])
    expect(wrapper.emitted('ok')).toEqual([[{ email: 'demo@example.com' }]])
    expect(Loading.hide).toHaveBeenCalled()
    wrapper.unmount()
  })

  it('fills the address it is given, refuses a malformed one and stays open on a failure', async () => {
    const wrapper = await openDialog(ForgotPasswordDialog, 'a@b')
    expect(field('forgot-email').value).toBe('a@b')
    await click('forgot-send')
    expect(notices).toEqual(['邮件格式不正确'])
    expect(postRemote).not.toHaveBeenCalled()

    postRemote.mockRejectedValue({ errcode: 1002, errmsg: '该邮箱没有注册' })
    await type('forgot-email', 'x@example.com')
    await click('forgot-send')
    expect(errors).toEqual(['该邮箱没有注册'])
    expect(wrapper.emitted('ok')).toBeUndefined()
    expect(field('forgot-email')).not.toBe(null)
    wrapper.unmount()
  })
})

describe('the registration dialog', () => {
  it('needs a well-formed address and a password, and sends only the digest', async () => {
    const wrapper = await openDialog(RegisterDialog)
    await type('register-email', 'New.User@Example.com')
    await click('register-send')
    expect(notices).toEqual(['登录密码不能为空'])
    expect(postRemote).not.toHaveBeenCalled()

    await type('register-password', ' 新密码 ')
    await click('register-send')
    expect(postRemote).toHaveBeenCalledWith('/register.email', {
      email: 'new.user@example.com',
      password: md5(' 新密码 '),
    })
    expect(notices).toEqual(['登录密码不能为空', '邮件发送成功'])
    expect(wrapper.emitted('ok')).toEqual([[{ email: 'new.user@example.com' }]])
    wrapper.unmount()
  })

  it('starts empty each time it opens', async () => {
    const wrapper = await openDialog(RegisterDialog)
    await type('register-email', 'x@example.com')
    await type('register-password', 'pw')
    await wrapper.vm.open()
    await flushPromises()
    expect([field('register-email').value, field('register-password').value]).toEqual(['', ''])
    wrapper.unmount()
  })
})
